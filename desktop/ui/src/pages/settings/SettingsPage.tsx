// The settings page ("/settings"): the manifest URL, the orchestrator's
// start, stop and restart, and the three resets, each behind a confirmation
// dialog. It reads the store and acts only through the store's actions; the
// store's polling brings the engine status that decides what is enabled.
import { useNavigate } from "@tanstack/react-router";
import {
  AlertTriangle,
  ArrowLeft,
  Database,
  FileJson,
  HardDrive,
  Loader2,
  Play,
  RefreshCw,
  RotateCcw,
  Settings,
  Square,
  Trash2,
} from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";

import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../components/ui/alert-dialog";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { Label } from "../../components/ui/label";
import { defaultManifestUrl } from "../../config/settings";
import { failureReason, toastFailure } from "../../lib/failureToast";
import { visibleText, visibleValue } from "../../lib/visibleText";
import { useAppStore, type AppActions } from "../../store/appStore";
import { actionTexts, settingsTexts as t, type SettingsAction } from "./settingsTexts";

type DialogName = "update" | SettingsAction;

const kAllClosed: Record<DialogName, boolean> = {
  update: false,
  start: false,
  stop: false,
  restart: false,
  resetDatabase: false,
  resetCache: false,
  resetData: false,
};

const kStoreAction: Record<SettingsAction, keyof AppActions> = {
  start: "startOrchestrator",
  stop: "stopOrchestrator",
  restart: "restartOrchestrator",
  resetDatabase: "resetDatabase",
  resetCache: "resetCache",
  resetData: "resetData",
};

function Header({ backVariant }: { backVariant: "outline" | "ghost" }) {
  const navigate = useNavigate();
  return (
    <div className="flex items-center justify-between">
      <div className="flex items-center gap-3">
        <Settings className="size-6 text-gray-700" />
        <div>
          <h1 className="text-2xl font-bold">{t.title}</h1>
          <p className="text-sm text-muted-foreground">{t.subtitle}</p>
        </div>
      </div>
      <Button variant={backVariant} size="icon" aria-label={t.back} onClick={() => void navigate({ to: "/" })}>
        <ArrowLeft />
      </Button>
    </div>
  );
}

function SectionHeading({ icon, title, line, tint, titleClass }: { icon: ReactNode; title: string; line: string; tint: string; titleClass?: string }) {
  return (
    <div className="flex items-center gap-3">
      <div className={`flex size-10 items-center justify-center rounded-lg ${tint}`}>{icon}</div>
      <div>
        <h2 className={`text-lg font-semibold ${titleClass ?? ""}`}>{title}</h2>
        <p className="text-sm text-muted-foreground">{line}</p>
      </div>
    </div>
  );
}

function Notice({ tone, children }: { tone: "red" | "amber" | "blue"; children: ReactNode }) {
  const tones = {
    red: "border-red-200 bg-red-50 text-red-800",
    amber: "border-amber-200 bg-amber-50 text-amber-800",
    blue: "border-blue-200 bg-blue-50 text-blue-800",
  };
  return (
    <div className={`flex items-start gap-2 rounded-md border p-3 text-sm ${tones[tone]}`}>
      <AlertTriangle className="mt-0.5 size-4 shrink-0" />
      <span>{children}</span>
    </div>
  );
}

interface ConfirmProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  icon: ReactNode;
  title: string;
  children: ReactNode;
  action: ReactNode;
}

function Confirm({ open, onOpenChange, icon, title, children, action }: ConfirmProps) {
  return (
    <AlertDialog open={open} onOpenChange={onOpenChange}>
      <AlertDialogContent className="sm:max-w-lg">
        <AlertDialogHeader>
          <AlertDialogTitle className="flex items-center gap-2">
            {icon}
            {title}
          </AlertDialogTitle>
          <AlertDialogDescription asChild>
            <div className="space-y-3">{children}</div>
          </AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel>{t.cancel}</AlertDialogCancel>
          {action}
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}

function LoadingLayout() {
  return (
    <div className="mx-auto max-w-4xl space-y-8 p-6">
      <Header backVariant="ghost" />
      <div className="flex justify-center py-12">
        <Loader2 data-testid="settings-loading" className="size-8 animate-spin text-muted-foreground" />
      </div>
    </div>
  );
}

export function SettingsPage() {
  const manifest = useAppStore((s) => s.manifest);
  const orchestratorStatus = useAppStore((s) => s.orchestratorStatus);
  const manifestLoading = useAppStore((s) => s.isLoading.manifest ?? false);
  const setManifestFromUrl = useAppStore((s) => s.setManifestFromUrl);
  const startOrchestrator = useAppStore((s) => s.startOrchestrator);
  const stopOrchestrator = useAppStore((s) => s.stopOrchestrator);

  // The engine's current source, until the user types: the build's default says nothing of what runs.
  const heldSource = typeof manifest?.source === "string" && manifest.source !== "" ? manifest.source : undefined;
  const [typed, setTyped] = useState<string | null>(null);
  const manifestUrl = typed ?? heldSource ?? defaultManifestUrl;
  const setManifestUrl = setTyped;
  const [isUpdating, setIsUpdating] = useState(false);
  // Why the last update failed, kept on the page (a toast goes after seconds).
  const [updateFailure, setUpdateFailure] = useState<string | null>(null);
  const [dialogs, setDialogs] = useState(kAllClosed);

  const isRunning = orchestratorStatus?.status === "running";
  // The running state as last drawn: the update's restart step reads it
  // after its awaits, when this render's value may be stale.
  const runningAsDrawn = useRef(isRunning);
  useEffect(() => {
    runningAsDrawn.current = isRunning;
  });

  const setDialog = (name: DialogName) => (open: boolean) => setDialogs((d) => ({ ...d, [name]: open }));
  const openDialog = (name: DialogName) => () => setDialog(name)(true);

  const isSameSource = manifest?.source !== undefined && manifestUrl === manifest.source;
  // While the engine runs the update restarts it afterwards (the dialog says so).
  const updateDisabled = manifestUrl.trim() === "" || isUpdating || isSameSource;

  const confirmUpdate = async (event: { preventDefault: () => void }) => {
    const url = manifestUrl.trim();
    if (url === "") {
      event.preventDefault();
      toast.error(t.enterUrl);
      return;
    }
    setDialog("update")(false);
    setIsUpdating(true);
    setUpdateFailure(null);
    try {
      await setManifestFromUrl(url);
      toast.success(t.manifestUpdated);
      if (runningAsDrawn.current) {
        toast.info(t.restarting);
        await stopOrchestrator();
        await startOrchestrator();
        toast.success(t.restarted);
      }
    } catch (error) {
      toastFailure(t.updateFailed, error);
      console.error(t.updateFailedLog, error);
      setUpdateFailure(t.updateFailedReason(failureReason(error) ?? t.updateFailed));
    } finally {
      setIsUpdating(false);
    }
  };

  const confirmAction = (name: SettingsAction) => async () => {
    setDialog(name)(false);
    const texts = actionTexts[name];
    try {
      const run = useAppStore.getState()[kStoreAction[name]] as () => Promise<void>;
      await run();
      toast.success(texts.success);
    } catch (error) {
      toastFailure(texts.failure, error);
      console.error(texts.log, error);
    }
  };

  if (manifestLoading) return <LoadingLayout />;

  const total = orchestratorStatus?.reconciler?.services_total ?? 0;
  const running = orchestratorStatus?.reconciler?.services_running ?? 0;
  const versionLine = manifest && (
    <p className="text-sm text-muted-foreground">
      {t.currentVersion} <code className="rounded bg-muted px-1.5 py-0.5 font-mono text-xs [overflow-wrap:anywhere]">{visibleValue(manifest.version)}</code>
    </p>
  );

  return (
    <div className="mx-auto max-w-2xl space-y-8 p-6">
      <Header backVariant="outline" />

      <section className="space-y-4">
        <SectionHeading
          icon={<FileJson className="size-5 text-primary" />}
          title={t.manifestSection}
          line={t.manifestSectionLine}
          tint="bg-primary/10"
        />
        <div className="space-y-4 rounded-xl border bg-card p-6 shadow-sm">
          <div className="space-y-2">
            <Label htmlFor="manifest-url">{t.manifestUrlLabel}</Label>
            <div className="relative">
              <Input
                id="manifest-url"
                type="url"
                className="pr-10 font-mono"
                placeholder={t.manifestUrlPlaceholder}
                value={manifestUrl}
                disabled={isUpdating}
                onChange={(event) => setManifestUrl(event.target.value)}
              />
              {manifestUrl !== defaultManifestUrl && (
                <Button
                  variant="ghost"
                  size="icon"
                  className="absolute right-1 top-1/2 size-7 -translate-y-1/2"
                  aria-label={t.resetUrl}
                  disabled={isUpdating}
                  onClick={() => setManifestUrl(defaultManifestUrl)}
                >
                  <RotateCcw />
                </Button>
              )}
            </div>
          </div>
          {versionLine}
          <Button className="w-full sm:w-auto" disabled={updateDisabled} onClick={openDialog("update")}>
            {isUpdating ? (
              <>
                <Loader2 className="animate-spin" />
                {t.updating}
              </>
            ) : (
              t.updateManifest
            )}
          </Button>
          {isSameSource && <p className="text-sm text-muted-foreground">{t.sameSourceHint}</p>}
          {updateFailure !== null && (
            <div role="alert" data-testid="update-failure" className="rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800 [overflow-wrap:anywhere]">
              {visibleText(updateFailure)}
            </div>
          )}
        </div>
      </section>

      <section className="space-y-4">
        <SectionHeading
          icon={<AlertTriangle className="size-5 text-destructive" />}
          title={t.dangerZone}
          titleClass="text-destructive"
          line={t.dangerZoneLine}
          tint="bg-destructive/10"
        />
        <div className="space-y-6 rounded-xl border border-destructive/30 bg-card p-6 shadow-sm">
          <div className="space-y-3">
            <h3 className="font-medium">{t.orchestratorControl}</h3>
            <p className="text-sm text-muted-foreground">{isRunning ? t.runningLine : t.stoppedLine}</p>
            <div className="flex flex-col gap-2 sm:flex-row">
              {isRunning ? (
                <>
                  <Button variant="destructive" className="w-full sm:w-auto" onClick={openDialog("stop")}>
                    <Square />
                    {t.stopOrchestrator}
                  </Button>
                  <Button
                    variant="outline"
                    className="w-full border-amber-300 text-amber-700 hover:bg-amber-50 hover:text-amber-800 sm:w-auto"
                    onClick={openDialog("restart")}
                  >
                    <RefreshCw />
                    {t.restartOrchestrator}
                  </Button>
                </>
              ) : (
                <Button className="w-full sm:w-auto" onClick={openDialog("start")}>
                  <Play />
                  {t.startOrchestrator}
                </Button>
              )}
            </div>
          </div>
          <div className="space-y-3 border-t pt-6">
            <h3 className="font-medium text-destructive">{t.resetOperations}</h3>
            <p className="text-sm text-muted-foreground">{t.resetOperationsLine}</p>
            <div className="grid grid-cols-1 gap-2 sm:grid-cols-2">
              <Button
                variant="outline"
                className="border-blue-300 text-blue-700 hover:bg-blue-50 hover:text-blue-800"
                disabled={isRunning}
                onClick={openDialog("resetCache")}
              >
                <HardDrive />
                {t.resetCache}
              </Button>
              <Button
                variant="outline"
                className="border-destructive/40 text-destructive hover:bg-destructive/10 hover:text-destructive"
                disabled={isRunning}
                onClick={openDialog("resetDatabase")}
              >
                <Database />
                {t.resetDatabase}
              </Button>
              <Button
                variant="outline"
                className="border-destructive/40 text-destructive hover:bg-destructive/10 hover:text-destructive sm:col-span-2"
                disabled={isRunning}
                onClick={openDialog("resetData")}
              >
                <Trash2 />
                {t.resetAllData}
              </Button>
            </div>
            {isRunning && <p className="text-sm text-muted-foreground">{t.resetsNeedStop}</p>}
          </div>
        </div>
      </section>

      <Confirm
        open={dialogs.update}
        onOpenChange={setDialog("update")}
        icon={<FileJson className="size-5 text-primary" />}
        title={t.updateTitle}
        action={<AlertDialogAction onClick={(event) => void confirmUpdate(event)}>{t.updateManifest}</AlertDialogAction>}
      >
        <p>{t.updateBody}</p>
        <p className="break-all rounded bg-muted p-2 font-mono text-xs text-foreground">{manifestUrl}</p>
        {isRunning && <Notice tone="amber">{t.updateRestartNote}</Notice>}
        {manifest && (
          <p className="text-xs text-muted-foreground">
            {t.currentVersion} <code className="font-mono [overflow-wrap:anywhere]">{visibleValue(manifest.version)}</code>
          </p>
        )}
      </Confirm>

      <Confirm
        open={dialogs.start}
        onOpenChange={setDialog("start")}
        icon={<Play className="size-5 text-green-600" />}
        title={t.startTitle}
        action={<AlertDialogAction onClick={confirmAction("start")}>{t.startOrchestrator}</AlertDialogAction>}
      >
        <p>{t.startBody}</p>
      </Confirm>

      <Confirm
        open={dialogs.stop}
        onOpenChange={setDialog("stop")}
        icon={<Square className="size-5 text-destructive" />}
        title={t.stopTitle}
        action={
          <AlertDialogAction variant="destructive" onClick={confirmAction("stop")}>
            {t.stopOrchestrator}
          </AlertDialogAction>
        }
      >
        <Notice tone="red">{t.stopWarning}</Notice>
        <p>{total === 0 ? t.stopBodyNoServices : t.stopBody(total, running)}</p>
      </Confirm>

      <Confirm
        open={dialogs.restart}
        onOpenChange={setDialog("restart")}
        icon={<RefreshCw className="size-5 text-amber-600" />}
        title={t.restartTitle}
        action={
          <AlertDialogAction className="bg-amber-600 text-white hover:bg-amber-700" onClick={confirmAction("restart")}>
            {t.restartOrchestrator}
          </AlertDialogAction>
        }
      >
        <Notice tone="amber">{t.restartWarning}</Notice>
        <p>{t.restartBody}</p>
      </Confirm>

      <Confirm
        open={dialogs.resetDatabase}
        onOpenChange={setDialog("resetDatabase")}
        icon={<Database className="size-5 text-destructive" />}
        title={t.resetDatabaseTitle}
        action={
          <AlertDialogAction variant="destructive" onClick={confirmAction("resetDatabase")}>
            {t.resetDatabase}
          </AlertDialogAction>
        }
      >
        <Notice tone="red">{t.resetDatabaseWarning}</Notice>
        <p className="text-destructive">{t.cannotBeUndone}</p>
      </Confirm>

      <Confirm
        open={dialogs.resetCache}
        onOpenChange={setDialog("resetCache")}
        icon={<HardDrive className="size-5 text-blue-600" />}
        title={t.resetCacheTitle}
        action={
          <AlertDialogAction className="bg-blue-600 text-white hover:bg-blue-700" onClick={confirmAction("resetCache")}>
            {t.resetCache}
          </AlertDialogAction>
        }
      >
        <Notice tone="blue">{t.resetCacheWarning}</Notice>
      </Confirm>

      <Confirm
        open={dialogs.resetData}
        onOpenChange={setDialog("resetData")}
        icon={<Trash2 className="size-5 text-destructive" />}
        title={t.resetDataTitle}
        action={
          <AlertDialogAction variant="destructive" onClick={confirmAction("resetData")}>
            {t.resetAllData}
          </AlertDialogAction>
        }
      >
        <Notice tone="red">{t.resetDataWarning}</Notice>
        <p className="text-destructive">{t.cannotBeUndone}</p>
      </Confirm>
    </div>
  );
}
