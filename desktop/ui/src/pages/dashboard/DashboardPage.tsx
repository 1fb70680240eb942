// The main view: whether the orchestrator runs, the engine in one line, its
// last status error, and the declared services as a searchable, filterable
// grid of cards, with the log viewer and the raw JSON sheets. Everything is
// read from the store and done through its actions.
import { Filter, LoaderCircle, Play, RefreshCw, Search, Settings, TriangleAlert } from "lucide-react";
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";

import { lazyPart, useOpenedOnce } from "../../components/LazyPart";
import { ServiceCard } from "../../components/service-card/ServiceCard";
import { HoverBox } from "../../components/service-card/HoverBox";
import { TolvdServiceCard } from "../../components/sync/TolvdServiceCard";
import { Alert, AlertDescription } from "../../components/ui/alert";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Card } from "../../components/ui/card";
import { Input } from "../../components/ui/input";
import { tickWithRedraw } from "../../hooks/useSecondClock";
import { toastFailure } from "../../lib/failureToast";
import { visibleText } from "../../lib/visibleText";
import { kTolvdService } from "../../api/tolvdStatusClient";
import { healthCheckNotice, readServiceList, type ServiceListReading } from "../../lib/serviceReading";
import { sameJson, useAppStore } from "../../store/appStore";
import { dashboardMessages as messages, dashboardTexts as texts } from "./dashboardTexts";
import { FilterSelect } from "./FilterSelect";
import { filterServices, kFilterEntries, type StatusFilter } from "./serviceFilter";
import { SummaryLine } from "./SummaryLine";
import { useLogsHost } from "./useLogsHost";
import { useMountedCount } from "./useMountedCount";

export { kFilterEntries } from "./serviceFilter";

// The sheets and the dialog are fetched at their first opening: the first view shows none of them.
const ManifestSheet = lazyPart(() => import("./DashboardSheets").then((m) => m.ManifestSheet));
const OverridesSheet = lazyPart(() => import("./DashboardSheets").then((m) => m.OverridesSheet));
const LogsSheet = lazyPart(() => import("./LogViewerSheet").then((m) => m.LogsSheet));
const StartOrchestratorDialog = lazyPart(() => import("./StartOrchestratorDialog").then((m) => m.StartOrchestratorDialog));

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : messages.unknownError;
}

/** The value of the last call while it reads the same, so that what it feeds is not redrawn. */
function useSteady<T>(value: T): T {
  const held = useRef(value);
  if (!sameJson(held.current, value)) held.current = value;
  return held.current;
}

function HeaderButton({ label, hover, onClick, children }: { label: string; hover: string; onClick: () => void; children: ReactNode }) {
  return (
    <div className="group relative">
      <Button variant="outline" size="icon" aria-label={label} onClick={onClick}>
        {children}
      </Button>
      {/* Held to the button's right edge: centred, the last button's box would end outside the window. */}
      <HoverBox className="bottom-auto left-auto right-0 top-full mb-0 mt-2 translate-x-0">{hover}</HoverBox>
    </div>
  );
}

// The page's parts below are memoised, with steady callbacks: a poll that changes a record redraws the
// grid's changed cards and the summary, not the header, the filters or the closed sheets.
const DashboardHeader = memo(function DashboardHeader({
  running,
  onSettings,
  onRefreshAll,
}: {
  running: boolean;
  onSettings: () => void;
  onRefreshAll: () => void;
}) {
  return (
    <header className="flex items-start justify-between gap-4">
      <div>
        <div className="flex items-center gap-3">
          <h1 className="text-3xl font-bold">{texts.title}</h1>
          <Badge
            data-testid="orchestrator-badge"
            className={running ? "border-transparent bg-green-100 text-green-800" : "border-transparent bg-muted text-muted-foreground"}
          >
            {running ? texts.running : texts.stopped}
          </Badge>
        </div>
        <p className="text-muted-foreground">{texts.subtitle}</p>
      </div>
      <div className="flex gap-2">
        <HeaderButton label={texts.settings} hover={texts.settingsHover} onClick={onSettings}>
          <Settings />
        </HeaderButton>
        <HeaderButton label={texts.refreshAll} hover={texts.refreshAll} onClick={onRefreshAll}>
          <RefreshCw />
        </HeaderButton>
      </div>
    </header>
  );
});

const ServiceFilterBar = memo(function ServiceFilterBar({
  search,
  onSearchChange,
  filter,
  onFilterChange,
}: {
  search: string;
  onSearchChange: (search: string) => void;
  filter: StatusFilter;
  onFilterChange: (filter: StatusFilter) => void;
}) {
  return (
    <div className="flex flex-col gap-3 sm:flex-row sm:items-center">
      <div className="relative flex-1">
        <Search className="absolute left-3 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
        <Input className="pl-9" placeholder={texts.searchPlaceholder} value={search} onChange={(event) => onSearchChange(event.target.value)} />
      </div>
      <div className="flex items-center gap-2">
        <Filter className="size-4 text-muted-foreground" />
        <FilterSelect filter={filter} onFilterChange={onFilterChange} label={texts.filterPlaceholder} />
      </div>
    </div>
  );
});

export function DashboardPage({ onSettings }: { onSettings: () => void }) {
  const services = useAppStore((s) => s.services);
  const status = useAppStore((s) => s.orchestratorStatus);
  const manifest = useAppStore((s) => s.manifest);
  const overrides = useAppStore((s) => s.serviceOverrides);
  const servicesLoading = useAppStore((s) => !!s.isLoading.services);
  const manifestLoading = useAppStore((s) => !!s.isLoading.manifest);
  const starting = useAppStore((s) => !!s.isLoading.orchestratorStart);
  const logsLoading = useAppStore((s) => !!s.isLoading.serviceLogs);
  const orchestratorError = useAppStore((s) => s.errors.orchestrator);
  const startOrchestrator = useAppStore((s) => s.startOrchestrator);
  const startService = useAppStore((s) => s.startService);
  const stopService = useAppStore((s) => s.stopService);
  const restartService = useAppStore((s) => s.restartService);
  const checkServiceHealth = useAppStore((s) => s.checkServiceHealth);

  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<StatusFilter>("all");
  const [manifestOpen, setManifestOpen] = useState(false);
  const [overridesOpen, setOverridesOpen] = useState(false);
  const [manifestSearch, setManifestSearch] = useState("");
  const [overridesSearch, setOverridesSearch] = useState("");
  const [startDialogOpen, setStartDialogOpen] = useState(false);
  const logs = useLogsHost();
  const manifestShown = useOpenedOnce(manifestOpen);
  const overridesShown = useOpenedOnce(overridesOpen);
  const logsShown = useOpenedOnce(logs.open);
  const startDialogShown = useOpenedOnce(startDialogOpen);

  const shown = useMemo(() => filterServices(services, search, filter), [services, search, filter]);
  const mounted = useMountedCount(shown.length);
  const reading: ServiceListReading = useSteady(useMemo(() => readServiceList(services ?? []), [services]));
  const running = status?.status === "running";
  // A poll's changed records redraw cards: the running times renew in that frame instead of one of their own.
  useLayoutEffect(() => tickWithRedraw(), [services, status]);
  const lanIp = status?.host?.lan_ip || undefined;

  const confirmStart = useCallback(async () => {
    setStartDialogOpen(false);
    try {
      await startOrchestrator();
      toast.success(messages.orchestratorStarted);
    } catch (error) {
      toastFailure(messages.orchestratorStartFailed, error);
      console.error(messages.orchestratorStartFailedLog, error);
    }
  }, [startOrchestrator]);
  const confirmStartNow = useCallback(() => void confirmStart(), [confirmStart]);

  // A failed restart reaches the card, which shows its reason.
  const onRestart = useCallback(
    async (name: string) => {
      try {
        await restartService(name);
      } catch (error) {
        console.error(messages.restartFailedLog(name), error);
        throw error;
      }
    },
    [restartService],
  );

  const onCheckHealth = useCallback(
    async (name: string) => {
      try {
        await checkServiceHealth(name);
      } catch (error) {
        toastFailure(messages.healthCheckFailed(name, errorMessage(error)), error);
        console.error(messages.healthCheckFailedLog(name), error);
        return;
      }
      const notice = healthCheckNotice(name, useAppStore.getState().services.find((service) => service.name === name));
      toast[notice.kind](visibleText(notice.message));
    },
    [checkServiceHealth],
  );

  const onViewLogs = logs.view;

  // The store's reads record their failures instead of failing: the outcome is read from their error records.
  const refreshAll = useCallback(async () => {
    const store = useAppStore.getState();
    await Promise.all([store.fetchServices(), store.fetchOrchestratorStatus(), store.fetchManifest()]);
    const { errors } = useAppStore.getState();
    const failure = errors.services ?? errors.orchestrator ?? errors.manifest;
    if (failure) {
      toastFailure(messages.refreshFailed, failure);
      console.error(messages.refreshFailedLog, failure);
      return;
    }
    toast.success(messages.refreshed);
  }, []);
  const refreshAllNow = useCallback(() => void refreshAll(), [refreshAll]);

  const openManifest = useCallback(() => {
    if (manifest) setManifestOpen(true);
    else toast.error(messages.noManifest);
  }, [manifest]);
  const openOverrides = useCallback(() => {
    if (overrides) setOverridesOpen(true);
    else toast.error(messages.noOverrides);
  }, [overrides]);
  const manifestOpenChange = useCallback((open: boolean) => {
    setManifestOpen(open);
    if (!open) setManifestSearch("");
  }, []);
  const overridesOpenChange = useCallback((open: boolean) => {
    setOverridesOpen(open);
    if (!open) setOverridesSearch("");
  }, []);

  if (shown.length === 0 && servicesLoading) {
    return (
      <div className="flex min-h-screen flex-col items-center justify-center gap-4 bg-gray-50">
        <LoaderCircle data-testid="dashboard-spinner" className="size-10 animate-spin text-blue-600" />
        <p className="text-gray-600">{texts.loading}</p>
      </div>
    );
  }

  const hasServices = (services ?? []).length > 0;
  let servicesArea;
  if (shown.length > 0) {
    servicesArea = (
      <div data-testid="service-grid" className="grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-3">
        {shown.map((service, i) => {
          // A card not mounted yet holds its place: the grid keeps its height, and mounting it redraws nothing on screen.
          if (i >= mounted) return <div key={service.name} aria-hidden="true" className="min-h-[180px]" />;
          const props = { service, lanIp, onStart: startService, onStop: stopService, onRestart, onCheckHealth, onViewLogs };
          return service.name === kTolvdService ? <TolvdServiceCard key={service.name} {...props} /> : <ServiceCard key={service.name} {...props} />;
        })}
      </div>
    );
  } else if (running && hasServices) {
    servicesArea = (
      <Card className="items-center gap-2 py-8 text-center">
        <p>{texts.noMatch}</p>
        {search !== "" && (
          <p className="text-sm text-muted-foreground">
            {texts.adjustSearch}
            {texts.quoted(search)}
          </p>
        )}
        {filter !== "all" && (
          <p className="text-sm text-muted-foreground">
            {texts.changeFilter}
            {texts.quoted(kFilterEntries.find((entry) => entry.value === filter)?.label ?? filter)}
          </p>
        )}
        <div className="mt-2 flex gap-2">
          {search !== "" && (
            <Button variant="outline" size="sm" onClick={() => setSearch("")}>
              {texts.clearSearch}
            </Button>
          )}
          {filter !== "all" && (
            <Button variant="outline" size="sm" onClick={() => setFilter("all")}>
              {texts.showAll}
            </Button>
          )}
        </div>
      </Card>
    );
  } else if (running) {
    servicesArea = (
      <Card className="items-center py-8 text-center">
        <p>{texts.noServices}</p>
      </Card>
    );
  } else {
    servicesArea = (
      <Card className="items-center gap-4 py-8 text-center">
        <p>{texts.startToSee}</p>
        <Button size="lg" disabled={starting} onClick={() => setStartDialogOpen(true)}>
          <Play />
          {starting ? texts.starting : texts.startOrchestrator}
        </Button>
      </Card>
    );
  }

  return (
    <div className="min-h-screen bg-gray-50">
      <div className="mx-auto flex max-w-7xl flex-col gap-4 p-6">
        <DashboardHeader running={running} onSettings={onSettings} onRefreshAll={refreshAllNow} />

        {status && running && (
          <SummaryLine
            status={status}
            reading={reading}
            manifest={manifest}
            overrides={overrides}
            manifestLoading={manifestLoading}
            onOpenManifest={openManifest}
            onOpenOverrides={openOverrides}
          />
        )}

        {orchestratorError && (
          <Alert data-testid="orchestrator-error" className="border-red-200 bg-red-50">
            <TriangleAlert className="text-red-800" />
            <AlertDescription className="text-red-800">{visibleText(orchestratorError.message)}</AlertDescription>
          </Alert>
        )}

        {status && !running && shown.length > 0 && (
          <Alert data-testid="orchestrator-stopped" className="flex items-center justify-between gap-4">
            <AlertDescription>{texts.stoppedNotice}</AlertDescription>
            <Button size="sm" disabled={starting} onClick={() => setStartDialogOpen(true)}>
              <Play />
              {starting ? texts.starting : texts.startOrchestrator}
            </Button>
          </Alert>
        )}

        {hasServices && <ServiceFilterBar search={search} onSearchChange={setSearch} filter={filter} onFilterChange={setFilter} />}

        {servicesArea}
      </div>

      {manifestShown && (
        <ManifestSheet
          open={manifestOpen}
          onOpenChange={manifestOpenChange}
          search={manifestSearch}
          onSearchChange={setManifestSearch}
          manifest={manifest}
          loading={manifestLoading}
        />
      )}
      {overridesShown && (
        <OverridesSheet
          open={overridesOpen}
          onOpenChange={overridesOpenChange}
          search={overridesSearch}
          onSearchChange={setOverridesSearch}
          overrides={overrides}
        />
      )}
      {logsShown && (
        <LogsSheet
          open={logs.open}
          onOpenChange={logs.setOpen}
          onShow={logs.onShow}
          loading={logsLoading}
          onRefresh={logs.refresh}
          lineCount={logs.lineCount}
          onLineCountChange={logs.setLineCount}
          autoRefresh={logs.autoRefresh}
          onAutoRefreshChange={logs.setAutoRefresh}
        />
      )}
      {startDialogShown && (
        <StartOrchestratorDialog open={startDialogOpen} onOpenChange={setStartDialogOpen} onConfirm={confirmStartNow} />
      )}
    </div>
  );
}
