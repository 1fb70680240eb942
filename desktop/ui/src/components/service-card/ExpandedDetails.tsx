// What the card shows only while expanded (the restart schedule and the
// boxes on a failed service and on failed health checks), and the error box
// the card always shows.
import { RefreshCw, TriangleAlert } from "lucide-react";

import type { ServiceInstance } from "../../api/types";
import { consecutiveHealthFailures, nextHealthCheck, pendingRestart } from "../../lib/serviceReading";
import { visibleText } from "../../lib/visibleText";
import { CountdownBadge } from "../CountdownBadge";
import { serviceCardTexts as texts } from "./texts";

interface Details {
  restartAt?: string;
  failedWithRestart: boolean;
  /** Failed checks with none scheduled: the count is all there is to show. */
  healthFailures: number;
  errorMessage?: string;
  hasErrorDetails: boolean;
}

function readDetails(service: ServiceInstance): Details {
  const status = service.status as (Partial<ServiceInstance["status"]> & { error_details?: unknown }) | undefined;
  const restartAt = pendingRestart(service);
  const failures = consecutiveHealthFailures(service);
  return {
    restartAt,
    failedWithRestart: status?.state === "Failed" && restartAt !== undefined,
    healthFailures: failures > 0 && nextHealthCheck(service) === undefined ? failures : 0,
    errorMessage: typeof status?.error_message === "string" && status.error_message !== "" ? status.error_message : undefined,
    hasErrorDetails: status?.error_details !== undefined && status.error_details !== null,
  };
}

/** Whether the card offers "Show More": an error message alone does not. */
export function offersShowMore(service: ServiceInstance): boolean {
  const details = readDetails(service);
  return details.hasErrorDetails || details.failedWithRestart || details.healthFailures > 0;
}

export function ExpandedDetails({ service }: { service: ServiceInstance }) {
  const details = readDetails(service);
  return (
    <>
      {details.restartAt !== undefined && (
        <div className="flex items-center gap-2 text-sm text-orange-600">
          <RefreshCw className="size-3.5" />
          {texts.restartScheduled}
          <CountdownBadge targetTime={details.restartAt} variant="destructive" />
        </div>
      )}
      {details.failedWithRestart && (
        <div className="flex items-start gap-2 rounded-md border border-yellow-200 bg-yellow-50 p-3 text-sm">
          <TriangleAlert className="mt-0.5 size-4 shrink-0 text-yellow-600" />
          <div>
            <span className="font-bold text-yellow-800">{texts.serviceFailed}</span> {texts.automaticRestart}
          </div>
        </div>
      )}
      {details.healthFailures > 0 && (
        <div className="rounded-md border border-yellow-200 bg-yellow-50 p-3 text-sm text-yellow-800">
          {texts.healthFailures(details.healthFailures)}
        </div>
      )}
    </>
  );
}

/** The engine's reason for the service's failure, when it gave one. */
export function readErrorMessage(service: ServiceInstance): string | undefined {
  return readDetails(service).errorMessage;
}

export function ErrorBox({ message }: { message: string }) {
  return (
    <div className="flex items-start gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800">
      <TriangleAlert className="mt-0.5 size-4 shrink-0" />
      <div className="min-w-0">
        <span className="font-bold">{texts.error}</span>
        <div className="whitespace-pre-wrap [overflow-wrap:anywhere] [unicode-bidi:isolate]">{visibleText(message)}</div>
      </div>
    </div>
  );
}
