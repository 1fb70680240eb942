// The dashboard's side of the log viewer: which service's logs are on show,
// the line count the fetches use, the auto-refresh flag and the sheet.
import { useCallback, useEffect, useRef, useState } from "react";

import type { LogEntry } from "../../api/types";
import { kDefaultLineCount } from "../../components/log-viewer/texts";
import { toastFailure } from "../../lib/failureToast";
import { kPollIntervalMs, useAppStore } from "../../store/appStore";
import { dashboardMessages as messages } from "./dashboardTexts";

export interface LogsOnShow {
  name: string;
  logs: LogEntry[];
  /** When the fetch that brought them answered. */
  fetchedAt: Date;
}

export function useLogsHost() {
  const fetchServiceLogs = useAppStore((s) => s.fetchServiceLogs);
  const [onShow, setOnShow] = useState<LogsOnShow | null>(null);
  const [lineCount, setLineCount] = useState(kDefaultLineCount);
  const [autoRefresh, setAutoRefresh] = useState(false);
  const [open, setOpen] = useState(false);
  // Read by the auto-refresh loop, which a new count must not restart.
  const lineCountNow = useRef(lineCount);
  lineCountNow.current = lineCount;

  // Overlapping fetches are not ordered: whichever succeeds last is on show.
  const view = useCallback(
    async (name: string) => {
      try {
        const logs = await fetchServiceLogs(name, lineCount);
        setOnShow({ name, logs, fetchedAt: new Date() });
        setOpen(true);
      } catch (error) {
        toastFailure(messages.fetchLogsFailed(name), error);
        console.error(messages.fetchLogsFailedLog, error);
      }
    },
    [fetchServiceLogs, lineCount],
  );

  const refreshWith = useCallback(
    async (name: string, lines: number) => {
      try {
        const logs = await fetchServiceLogs(name, lines);
        setOnShow({ name, logs, fetchedAt: new Date() });
      } catch (error) {
        toastFailure(messages.refreshLogsFailed(name), error);
        console.error(messages.refreshLogsFailedLog, error);
      }
    },
    [fetchServiceLogs],
  );

  const refresh = useCallback(async () => {
    if (onShow) await refreshWith(onShow.name, lineCount);
  }, [refreshWith, lineCount, onShow]);

  // A new count is fetched at once: the list on show is what the selector says.
  const chooseLineCount = useCallback(
    (lines: number) => {
      setLineCount(lines);
      if (onShow) void refreshWith(onShow.name, lines);
    },
    [refreshWith, onShow],
  );

  // While the flag is on and the sheet open, the logs on show are fetched again on the store's
  // polling interval, the next only once the last has answered; a failure toasts once per run of them.
  const nameOnShow = onShow?.name;
  useEffect(() => {
    if (!autoRefresh || !open || nameOnShow === undefined) return;
    let stopped = false;
    let failing = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      try {
        const logs = await fetchServiceLogs(nameOnShow, lineCountNow.current);
        if (stopped) return;
        failing = false;
        setOnShow({ name: nameOnShow, logs, fetchedAt: new Date() });
      } catch (error) {
        if (stopped) return;
        console.error(messages.refreshLogsFailedLog, error);
        if (!failing) toastFailure(messages.refreshLogsFailed(nameOnShow), error);
        failing = true;
      }
      timer = setTimeout(() => void tick(), kPollIntervalMs);
    };
    timer = setTimeout(() => void tick(), kPollIntervalMs);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [autoRefresh, open, nameOnShow, fetchServiceLogs]);

  return { onShow, lineCount, setLineCount: chooseLineCount, autoRefresh, setAutoRefresh, open, setOpen, view, refresh };
}
