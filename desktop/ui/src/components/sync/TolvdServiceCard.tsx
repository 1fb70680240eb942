// The dashboard's card of the sync service: a service card with a
// "Reconfigure" entry and the configuration and sync facts once a sync key
// is stored, else a yellow card that offers the set-up. The status endpoint
// is polled exactly while the service is set up and running.
import { CircleAlert, CircleCheck, CircleHelp, CircleX, Network, Settings, TriangleAlert, type LucideIcon } from "lucide-react";
import { useEffect, useState } from "react";

import { kTolvdService, type TolvdStatus } from "../../api/tolvdStatusClient";
import type { ServiceInstance, ServiceState } from "../../api/types";
import { useAppStore } from "../../store/appStore";
import { Badge } from "../ui/badge";
import { Button } from "../ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../ui/card";
import { lazyPart, useOpenedOnce } from "../LazyPart";
import { ServiceCard, type ExtraInfoItem, type ServiceCardProps } from "../service-card/ServiceCard";
import { deriveSyncHealth, formatTimeAgo, formatUptime, type SyncHealth, type SyncHealthIcon } from "./syncHealth";
import { syncCardTexts } from "./texts";

// Fetched at their first opening, the set-up with the account client.
const ReconfigureDialog = lazyPart(() => import("./ReconfigureDialog").then((m) => m.ReconfigureDialog));
const SyncSetupDialog = lazyPart(() => import("./SyncSetupDialog").then((m) => m.SyncSetupDialog));

const kHealthIcons: Record<SyncHealthIcon, LucideIcon> = {
  check: CircleCheck,
  warning: TriangleAlert,
  error: CircleX,
  question: CircleHelp,
};

type SyncEnv = Record<string, string | null | undefined>;

export interface SyncFactsInput {
  env: SyncEnv;
  health: SyncHealth;
  state: ServiceState;
  tolvdStatus: TolvdStatus | null;
  tolvdStatusError: string | null;
}

function statusDetails(status: TolvdStatus): { label: string; value: string }[] {
  const { connection = {}, downstream = {}, upstream = {}, workers = {} } = status;
  const d = syncCardTexts.details;
  return [
    { label: d.connection, value: String(connection.state ?? syncCardTexts.unknown) },
    { label: d.uptime, value: formatUptime(connection.uptime) },
    { label: d.reconnects, value: String(connection.reconnectAttempts ?? 0) },
    { label: d.mode, value: String(downstream.mode ?? syncCardTexts.unknown) },
    { label: d.lastSync, value: formatTimeAgo(downstream.lastSyncTime) },
    { label: d.downloadsPending, value: String(downstream.pendingLogs ?? 0) },
    { label: d.uploadsPending, value: String(upstream.queueSize ?? 0) },
    { label: d.lastPush, value: formatTimeAgo(upstream.lastPushTime) },
    { label: d.pullWorker, value: String(workers.pull?.status ?? syncCardTexts.inactive) },
    { label: d.pushWorker, value: String(workers.push?.status ?? syncCardTexts.inactive) },
  ];
}

/** The card's two facts: the stored configuration, and the sync health with its details or error. */
export function syncFacts({ env, health, state, tolvdStatus, tolvdStatusError }: SyncFactsInput): ExtraInfoItem[] {
  const configuration = [
    { label: syncCardTexts.organization, value: env.SYNC_ORGANIZATION },
    { label: syncCardTexts.instanceId, value: env.SYNC_INSTANCE_ID },
    { label: syncCardTexts.syncServer, value: env.SYNC_REMOTE_URI },
  ].flatMap(({ label, value }) => (value ? [{ label, value }] : []));

  let syncTooltip: ExtraInfoItem["tooltip"];
  if (tolvdStatusError) syncTooltip = { title: syncCardTexts.errorTitle, items: [{ label: syncCardTexts.error, value: tolvdStatusError }] };
  else if (tolvdStatus) syncTooltip = { title: syncCardTexts.detailsTitle, items: statusDetails(tolvdStatus) };

  const stale = state !== "Running" && tolvdStatus !== null;
  return [
    {
      icon: CircleCheck,
      label: syncCardTexts.config,
      value: syncCardTexts.configured,
      ...(configuration.length > 0 && { tooltip: { title: syncCardTexts.configurationTitle, items: configuration } }),
    },
    {
      icon: kHealthIcons[health.icon],
      label: syncCardTexts.sync,
      value: stale ? `${health.displayText}${syncCardTexts.last}` : health.displayText,
      ...(syncTooltip && { tooltip: syncTooltip }),
    },
  ];
}

export type TolvdServiceCardProps = Omit<ServiceCardProps, "customActions" | "extraInfo">;

function NotConfiguredCard({ service, onConfigure }: { service: ServiceInstance; onConfigure: () => void }) {
  return (
    <Card className="w-full flex flex-col !gap-2 !py-4 min-h-[180px] border-yellow-200 bg-yellow-50/50">
      <CardHeader>
        <div className="flex items-center gap-2">
          <CardTitle className="text-lg">
            <bdi>{service.label}</bdi>
          </CardTitle>
          <Badge className="border-yellow-200 bg-yellow-100 text-yellow-800">
            <CircleAlert />
            {syncCardTexts.notConfigured}
          </Badge>
        </div>
        <p className="text-sm text-muted-foreground">{syncCardTexts.configurationRequired(service.name)}</p>
      </CardHeader>
      <CardContent className="flex flex-1 flex-col items-center justify-center gap-3 text-center">
        <p className="text-sm text-muted-foreground">{syncCardTexts.configurePrompt}</p>
        <Button size="lg" onClick={onConfigure}>
          <Settings />
          {syncCardTexts.configureButton}
        </Button>
      </CardContent>
      <CardContent className="flex items-center gap-4 border-t border-yellow-200 pt-2 text-sm">
        {service.port ? (
          <span className="flex items-center gap-1 text-muted-foreground">
            <Network className="size-4" />
            {syncCardTexts.port(service.port)}
          </span>
        ) : null}
        <span className="flex items-center gap-1 text-muted-foreground">
          {syncCardTexts.status}
          <Badge variant="outline">{service.status.state}</Badge>
        </span>
      </CardContent>
    </Card>
  );
}

export function TolvdServiceCard(props: TolvdServiceCardProps) {
  const { service } = props;
  const env: SyncEnv = useAppStore((s) => s.serviceOverrides?.[kTolvdService]?.env) ?? {};
  const tolvdStatus = useAppStore((s) => s.tolvdStatus);
  const tolvdStatusError = useAppStore((s) => s.tolvdStatusError);
  const startTolvdPolling = useAppStore((s) => s.startTolvdPolling);
  const stopTolvdPolling = useAppStore((s) => s.stopTolvdPolling);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [setupOpen, setSetupOpen] = useState(false);
  const confirmShown = useOpenedOnce(confirmOpen);
  const setupShown = useOpenedOnce(setupOpen);

  // An empty key counts as set up: only a missing one asks for the set-up.
  const isSetUp = env.SYNC_KEY !== undefined && env.SYNC_KEY !== null;
  const state = service.status.state;

  useEffect(() => {
    if (!isSetUp || state !== "Running") {
      stopTolvdPolling();
      return;
    }
    startTolvdPolling();
    return stopTolvdPolling;
  }, [isSetUp, state, startTolvdPolling, stopTolvdPolling]);

  const body = isSetUp ? (
    <ServiceCard
      {...props}
      customActions={[{ label: syncCardTexts.reconfigure, icon: Settings, onClick: () => setConfirmOpen(true) }]}
      extraInfo={syncFacts({ env, health: deriveSyncHealth(tolvdStatus), state, tolvdStatus, tolvdStatusError })}
    />
  ) : (
    <NotConfiguredCard service={service} onConfigure={() => setSetupOpen(true)} />
  );

  // The dialog keeps its place whichever card is shown: the save turns the
  // card into its set-up form while the dialog still finishes its step.
  return (
    <>
      {body}
      {confirmShown && <ReconfigureDialog open={confirmOpen} onOpenChange={setConfirmOpen} onContinue={() => setSetupOpen(true)} />}
      {/* Nothing to do on success: the saved overrides reach the store, and the card follows them. */}
      {setupShown && <SyncSetupDialog open={setupOpen} onOpenChange={setSetupOpen} onSuccess={() => {}} />}
    </>
  );
}
