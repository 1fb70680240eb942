// One declared service: its label, state, facts and actions. The card calls
// no engine operation and reads no store: every action goes through a
// callback of its caller, called with the service's name.
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { LoaderCircle } from "lucide-react";
import { toast } from "sonner";

import type { ServiceInstance } from "../../api/types";
import { useOnScreen } from "../../hooks/useOnScreen";
import { SecondClockPaused } from "../../hooks/useSecondClock";
import { urlOpener } from "../../lib/urlOpener";
import { visibleText } from "../../lib/visibleText";
import { mergeClassNames } from "../../lib/utils";
import { lazyPart, useOpenedOnce } from "../LazyPart";
import { Badge } from "../ui/badge";
import { Card } from "../ui/card";
import type { AccessRoute } from "./AccessDialog";
import { ActionsMenu, menuEntries } from "./ActionsMenu";
import { ErrorBox, ExpandedDetails, offersShowMore, readErrorMessage } from "./ExpandedDetails";
import { FactsRow } from "./FactsRow";
import { LatestRecord, recordBox, useSteadyRecord } from "./latestRecord";
import { accessTexts, outcomeTexts, serviceCardTexts as texts, type ConfirmationType } from "./texts";
import type { CustomAction, ExtraInfoItem } from "./types";
import { useActionOutcome } from "./useActionOutcome";
import { useBusyGuard } from "./useBusyGuard";

export type { CustomAction, ExtraInfoItem } from "./types";

// Fetched at their first opening: the dashboard's first view shows none of them.
const AccessDialog = lazyPart(() => import("./AccessDialog").then((m) => m.AccessDialog));
const ConfirmationDialog = lazyPart(() => import("./ConfirmationDialog").then((m) => m.ConfirmationDialog));
const ServiceJsonSheet = lazyPart(() => import("./ServiceJsonSheet").then((m) => m.ServiceJsonSheet));

type ServiceAction = (name: string) => Promise<void> | void;

export interface ServiceCardProps {
  service: ServiceInstance;
  /** The engine host's LAN address; a static service's title opens it. */
  lanIp?: string;
  onStart?: ServiceAction;
  onStop?: ServiceAction;
  onRestart?: ServiceAction;
  onCheckHealth?: (name: string) => void;
  onViewLogs?: (name: string) => void;
  customActions?: CustomAction[];
  extraInfo?: ExtraInfoItem[];
}

// Whole class names, so that the style sheet's scan finds them.
const kStateClasses: Record<string, string> = {
  Running: "bg-green-100 text-green-800 border-green-200",
  Stopped: "bg-gray-100 text-gray-800 border-gray-200",
  Failed: "bg-red-100 text-red-800 border-red-200",
  Downloading: "bg-cyan-100 text-cyan-800 border-cyan-200",
  Starting: "bg-blue-100 text-blue-800 border-blue-200",
  Stopping: "bg-yellow-100 text-yellow-800 border-yellow-200",
};
const kOtherStateClasses = kStateClasses.Stopped;

function StateBadge({ state }: { state: unknown }) {
  const text = typeof state === "string" ? state : "";
  return (
    <Badge variant="outline" className={Object.hasOwn(kStateClasses, text) ? kStateClasses[text] : kOtherStateClasses}>
      {text.toUpperCase()}
    </Badge>
  );
}

// Fixed empty defaults: a fresh [] per redraw would redraw the memoised menu with it.
const kNoCustomActions: CustomAction[] = [];
const kNoExtraInfo: ExtraInfoItem[] = [];

// Memoised: a poll redraws only the cards whose record changed (the store keeps unchanged records as they were),
// and of those whose health check alone moved, only what shows its times.
export const ServiceCard = memo(function ServiceCard(props: ServiceCardProps) {
  const steady = useSteadyRecord(props.service);
  const [latest] = useState(() => recordBox(props.service));
  useLayoutEffect(() => latest.set(props.service), [latest, props.service]);
  return (
    <LatestRecord.Provider value={latest}>
      <CardBody {...props} service={steady} />
    </LatestRecord.Provider>
  );
});

const CardBody = memo(function CardBody({
  service,
  lanIp,
  onStart,
  onStop,
  onRestart,
  onCheckHealth,
  onViewLogs,
  customActions = kNoCustomActions,
  extraInfo = kNoExtraInfo,
}: ServiceCardProps) {
  const { busy, run } = useBusyGuard();
  const [confirmation, setConfirmation] = useState<ConfirmationType | null>(null);
  const [expanded, setExpanded] = useState(false);
  const [jsonOpen, setJsonOpen] = useState(false);
  const [accessOpen, setAccessOpen] = useState(false);
  // The sheets and dialogs are mounted from their first opening on: closed, each would cost every redraw of the card.
  const [jsonShown, setJsonShown] = useState(false);
  const [accessShown, setAccessShown] = useState(false);
  const confirmationShown = useOpenedOnce(confirmation !== null);
  const cardRef = useRef<HTMLDivElement>(null);
  const onScreen = useOnScreen(cardRef);

  const { name, label, description } = service;
  const errorMessage = readErrorMessage(service);
  const state: unknown = service.status?.state;
  const port = typeof service.port === "number" && service.port !== 0 ? service.port : undefined;
  const accessible = service.type === "static" && port !== undefined && !!lanIp;
  const callbacks: Record<ConfirmationType, ServiceAction | undefined> = { start: onStart, stop: onStop, restart: onRestart };

  const { progress, failure, perform } = useActionOutcome(service, run);
  const confirm = () => {
    if (confirmation === null) return;
    const type = confirmation;
    setConfirmation(null);
    void perform(type, callbacks[type]);
  };

  const openAccess = useCallback(() => {
    if (!lanIp) {
      toast.error(accessTexts.noLanIp);
      return;
    }
    setAccessShown(true);
    setAccessOpen(true);
  }, [lanIp]);

  const opened = (route: AccessRoute) => {
    if (route === "localhost") toast.info(accessTexts.openedLocal, { description: visibleText(accessTexts.openedLocalDescription(label)) });
    else if (lanIp && port !== undefined)
      toast.success(accessTexts.openedNetwork, { description: visibleText(accessTexts.openedNetworkDescription(label, lanIp, port)) });
  };

  // The menu redraws with the card only when what it shows changed: a new health time changes nothing in it.
  const [start, stop, restart, health, logs] = [!!onStart, !!onStop, !!onRestart, !!onCheckHealth, !!onViewLogs];
  const customCount = customActions.length;
  const entries = useMemo(
    () => menuEntries(state, { start, stop, restart, checkHealth: health, viewLogs: logs }, customCount),
    [state, start, stop, restart, health, logs, customCount],
  );
  const checkHealth = useCallback(() => onCheckHealth?.(name), [onCheckHealth, name]);
  const viewLogs = useCallback(() => onViewLogs?.(name), [onViewLogs, name]);
  const viewJson = useCallback(() => {
    setJsonShown(true);
    setJsonOpen(true);
  }, []);

  // The same element while what it shows stays: a record that changed only below it leaves it alone.
  const heading = useMemo(
    () => (
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0 flex-1">
          {accessible ? (
            <button
              type="button"
              title={visibleText(texts.accessTitle(label))}
              className="block max-w-full truncate border-0 bg-transparent p-0 text-left text-lg font-semibold text-blue-600 hover:text-blue-800 hover:underline"
              onClick={openAccess}
            >
              <bdi>{visibleText(label)}</bdi>
            </button>
          ) : (
            <div className="truncate text-lg font-semibold" title={visibleText(label)}>
              <bdi>{visibleText(label)}</bdi>
            </div>
          )}
          <div className="line-clamp-3 text-sm text-muted-foreground [overflow-wrap:anywhere]" title={description ? visibleText(`${name} • ${description}`) : undefined}>
            <bdi>{visibleText(name)}</bdi> {description ? <>• <bdi>{visibleText(description)}</bdi></> : null}
          </div>
        </div>
        <div className="flex shrink-0 items-center gap-2">
          <StateBadge state={state} />
          <ActionsMenu
            entries={entries}
            customActions={customActions}
            disabled={busy}
            onConfirm={setConfirmation}
            onCheckHealth={checkHealth}
            onViewLogs={viewLogs}
            onViewJson={viewJson}
          />
        </div>
      </div>
    ),
    [accessible, label, name, description, state, entries, customActions, busy, openAccess, checkHealth, viewLogs, viewJson],
  );

  return (
    <Card
      ref={cardRef}
      className={mergeClassNames(
        "relative gap-3 overflow-visible px-6 [contain-intrinsic-size:auto_180px]",
        expanded ? "min-h-[260px]" : "min-h-[180px]",
        // Off screen, the browser may skip the card's layout and paint (at its last size); on screen its
        // hover boxes must overflow it, which the containment would clip.
        !onScreen && "[content-visibility:auto]",
      )}
    >
      {heading}

      {/* Off screen, its running time and countdowns stand still. */}
      <SecondClockPaused.Provider value={!onScreen}>
        <FactsRow service={service} extraInfo={extraInfo} />
        {expanded && <ExpandedDetails service={service} />}
      </SecondClockPaused.Provider>

      {/* Why it failed belongs on the card itself, not behind "Show More". */}
      {errorMessage !== undefined && <ErrorBox message={errorMessage} />}
      <div role="status" className="empty:hidden">
        {progress !== null && (
          <div className="flex items-center gap-2 text-sm text-blue-700">
            <LoaderCircle className="size-3.5 animate-spin" />
            {outcomeTexts[progress].progress}
          </div>
        )}
      </div>
      {failure !== null && (
        <div role="alert" data-testid="action-failure" className="rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800 [overflow-wrap:anywhere]">
          {visibleText(failure)}
        </div>
      )}

      {offersShowMore(service) && (
        <div className="mt-auto border-t pt-2">
          <button type="button" className="w-full text-sm text-blue-600 hover:text-blue-800" onClick={() => setExpanded((e) => !e)}>
            {expanded ? texts.showLess : texts.showMore}
          </button>
        </div>
      )}

      {jsonShown && <ServiceJsonSheet service={service} open={jsonOpen} onOpenChange={setJsonOpen} />}
      {accessShown && accessible && lanIp && port !== undefined && (
        <AccessDialog
          open={accessOpen}
          onOpenChange={setAccessOpen}
          label={label}
          lanIp={lanIp}
          port={port}
          openUrl={(url) => urlOpener.open(url)}
          onOpened={opened}
        />
      )}
      {confirmationShown && (
        <ConfirmationDialog type={confirmation} label={label} onClose={() => setConfirmation(null)} onConfirm={confirm} />
      )}
    </Card>
  );
});
