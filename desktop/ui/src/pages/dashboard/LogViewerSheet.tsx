// The dashboard's log sheet: the logs on show in the log viewer, in the
// page's bottom sheet. Its own chunk: fetched when logs are first shown.
// Memoised, as the page redraws on every poll that changes a record.
import { memo } from "react";

import { Isolated } from "../../components/Isolated";
import { ServiceLogViewer } from "../../components/log-viewer/ServiceLogViewer";
import { ResizableBottomSheet } from "../../components/ResizableBottomSheet";
import { DialogTitle } from "../../components/ui/dialog";
import { dashboardTexts as texts } from "./dashboardTexts";
import type { LogsOnShow } from "./useLogsHost";

export interface LogsSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onShow: LogsOnShow | null;
  loading: boolean;
  onRefresh: () => Promise<void>;
  lineCount: number;
  onLineCountChange: (lines: number) => void;
  autoRefresh: boolean;
  onAutoRefreshChange: (on: boolean) => void;
}

export const LogsSheet = memo(function LogsSheet({
  open,
  onOpenChange,
  onShow,
  loading,
  onRefresh,
  lineCount,
  onLineCountChange,
  autoRefresh,
  onAutoRefreshChange,
}: LogsSheetProps) {
  return (
    <ResizableBottomSheet open={open} onOpenChange={onOpenChange} defaultHeight={65} minHeight={15} maxHeight={90}>
      {onShow && (
        <>
          <DialogTitle className="sr-only">
            <Isolated sentence={texts.logsHeading} value={onShow.name} />
          </DialogTitle>
          <ServiceLogViewer
            serviceName={onShow.name}
            logs={onShow.logs}
            lastUpdated={onShow.fetchedAt}
            isLoading={loading}
            onRefresh={() => void onRefresh()}
            onLineCountChange={onLineCountChange}
            lineCount={lineCount}
            autoRefresh={autoRefresh}
            onAutoRefreshChange={onAutoRefreshChange}
            className="h-full"
          />
        </>
      )}
    </ResizableBottomSheet>
  );
});
