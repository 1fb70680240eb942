// The dashboard's log sheet: the logs on show in the log viewer, in the
// page's bottom sheet. Its own chunk: fetched when logs are first shown.
import { Isolated } from "../../components/Isolated";
import { ServiceLogViewer } from "../../components/log-viewer/ServiceLogViewer";
import { ResizableBottomSheet } from "../../components/ResizableBottomSheet";
import { DialogTitle } from "../../components/ui/dialog";
import { dashboardTexts as texts } from "./dashboardTexts";
import type { useLogsHost } from "./useLogsHost";

export function LogViewerSheet({ logs, isLoading }: { logs: ReturnType<typeof useLogsHost>; isLoading: boolean }) {
  return (
    <ResizableBottomSheet open={logs.open} onOpenChange={logs.setOpen} defaultHeight={65} minHeight={15} maxHeight={90}>
      {logs.onShow && (
        <>
          <DialogTitle className="sr-only">
            <Isolated sentence={texts.logsHeading} value={logs.onShow.name} />
          </DialogTitle>
          <ServiceLogViewer
            serviceName={logs.onShow.name}
            logs={logs.onShow.logs}
            lastUpdated={logs.onShow.fetchedAt}
            isLoading={isLoading}
            onRefresh={() => void logs.refresh()}
            onLineCountChange={logs.setLineCount}
            lineCount={logs.lineCount}
            autoRefresh={logs.autoRefresh}
            onAutoRefreshChange={logs.setAutoRefresh}
            className="h-full"
          />
        </>
      )}
    </ResizableBottomSheet>
  );
}
