// A start, stop or restart from its confirmation to its outcome: the request,
// then the wait for the state the action aims at, then a toast that says how
// it ended. A refusal leaves its reason on the card until the next action.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";

import type { ServiceInstance } from "../../api/types";
import { failureReason, toastFailure } from "../../lib/failureToast";
import { visibleText } from "../../lib/visibleText";
import { outcomeTexts, serviceCardTexts as texts, type ConfirmationType } from "./texts";

type ServiceAction = (name: string) => Promise<void> | void;

interface Pending {
  type: ConfirmationType;
  /** The engine took the request: the card now waits for the state. */
  accepted: boolean;
  /** The state when the action was asked for: a Failed that was already there is no outcome. */
  stateBefore: unknown;
  /** The start time before a restart: a restart is done once the service runs with another one. */
  startedBefore: unknown;
  /** A state other than the one before was seen since the action was asked for. */
  left: boolean;
}

export interface ActionOutcome {
  /** The action in progress, from the confirmation to its outcome. */
  progress: ConfirmationType | null;
  /** Why the last action failed, shown on the card until the next one. */
  failure: string | null;
  perform: (type: ConfirmationType, action: ServiceAction | undefined) => Promise<void>;
}

function startedAt(service: ServiceInstance): unknown {
  return service.status?.started_at;
}

/** How a pending action reads the record: done, failed (with the engine's reason) or still on its way. */
function settle(pending: Pending, service: ServiceInstance): "done" | "failed" | undefined {
  const state: unknown = service.status?.state;
  if (state === "Failed") return pending.left || pending.stateBefore !== "Failed" ? "failed" : undefined;
  if (pending.type === "stop") return state === "Stopped" ? "done" : undefined;
  if (state !== "Running") return undefined;
  if (pending.type === "start") return "done";
  return pending.left || startedAt(service) !== pending.startedBefore ? "done" : undefined;
}

export function useActionOutcome(service: ServiceInstance, run: (action: () => Promise<void>) => Promise<void>): ActionOutcome {
  const [pending, setPending] = useState<Pending | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const latest = useRef(service);
  latest.current = service;
  const { name, label } = service;

  const perform = useCallback(
    (type: ConfirmationType, action: ServiceAction | undefined) =>
      run(async () => {
        setFailure(null);
        setPending({
          type,
          accepted: false,
          stateBefore: latest.current.status?.state,
          startedBefore: startedAt(latest.current),
          left: false,
        });
        try {
          await action?.(name);
        } catch (error) {
          console.error(texts.actionFailed, error);
          setPending(null);
          const reason = failureReason(error);
          setFailure(reason ?? outcomeTexts[type].failed(label));
          toastFailure(outcomeTexts[type].failed(label), error);
          return;
        }
        setPending((p) => (p === null ? p : { ...p, accepted: true }));
      }),
    [run, name, label],
  );

  useEffect(() => {
    if (pending === null) return;
    const state: unknown = service.status?.state;
    if (!pending.left && state !== pending.stateBefore) {
      setPending({ ...pending, left: true });
      return;
    }
    if (!pending.accepted) return;
    const outcome = settle(pending, service);
    if (outcome === undefined) return;
    setPending(null);
    if (outcome === "done") {
      toast.success(visibleText(outcomeTexts[pending.type].done(label)));
      return;
    }
    const reason = service.status?.error_message;
    const text = typeof reason === "string" && reason !== "" ? reason : undefined;
    setFailure(text ?? outcomeTexts[pending.type].failed(label));
    toastFailure(outcomeTexts[pending.type].failed(label), text);
  }, [pending, service, label]);

  return { progress: pending?.type ?? null, failure, perform };
}
