// The dashboard's side of the log viewer: which service's logs are on show,
// the line count the fetches use, the auto-refresh flag and the sheet.
import { useCallback, useState } from "react";
import { toast } from "sonner";

import type { LogEntry } from "../../api/types";
import { kDefaultLineCount } from "../../components/log-viewer/texts";
import { useAppStore } from "../../store/appStore";
import { dashboardMessages as messages } from "./dashboardTexts";

export interface LogsOnShow {
  name: string;
  logs: LogEntry[];
}

export function useLogsHost() {
  const fetchServiceLogs = useAppStore((s) => s.fetchServiceLogs);
  const [onShow, setOnShow] = useState<LogsOnShow | null>(null);
  const [lineCount, setLineCount] = useState(kDefaultLineCount);
  const [autoRefresh, setAutoRefresh] = useState(false);
  const [open, setOpen] = useState(false);

  // Overlapping fetches are not ordered: whichever succeeds last is on show.
  const view = useCallback(
    async (name: string) => {
      try {
        const logs = await fetchServiceLogs(name, lineCount);
        setOnShow({ name, logs });
        setOpen(true);
      } catch (error) {
        toast.error(messages.fetchLogsFailed(name));
        console.error(messages.fetchLogsFailedLog, error);
      }
    },
    [fetchServiceLogs, lineCount],
  );

  const refresh = useCallback(async () => {
    if (!onShow) return;
    const { name } = onShow;
    try {
      const logs = await fetchServiceLogs(name, lineCount);
      setOnShow({ name, logs });
    } catch (error) {
      toast.error(messages.refreshLogsFailed(name));
      console.error(messages.refreshLogsFailedLog, error);
    }
  }, [fetchServiceLogs, lineCount, onShow]);

  return { onShow, lineCount, setLineCount, autoRefresh, setAutoRefresh, open, setOpen, view, refresh };
}
