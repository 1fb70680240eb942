// @vitest-environment jsdom
// The dashboard's cost of one service changing (a polled answer that
// differs in one record: the grid re-renders, each card keyed by name), with
// 50 and 200 cards; and the log viewer's cost of one search keystroke over
// 2,000 coloured lines (a re-filter and the rows' redraw, no re-parse).
// Reference: a 16 ms frame. Run by `make bench` (vitest bench, from desktop/ui).
import { bench, describe } from "vitest";

import type { LogEntry, ServiceInstance } from "../../desktop/ui/src/api/types";
import { ServiceLogViewer } from "../../desktop/ui/src/components/log-viewer/ServiceLogViewer";
import { DashboardPage } from "../../desktop/ui/src/pages/dashboard/DashboardPage";
import { useAppStore } from "../../desktop/ui/src/store/appStore";
import { binaryService, instanceOf, manifestOf, orchestratorStatus, staticService } from "../../desktop/ui/test/fake-engine/records";
import { act, mount } from "../../desktop/ui/test/support/mount";

// Stopped services: a running card renews its uptime every second, which would run beside the measure.
function serviceList(count: number): ServiceInstance[] {
  return Array.from({ length: count }, (_, i) =>
    i % 4 === 0 ? instanceOf(staticService(`site-${i}`, 8000 + i)) : instanceOf(binaryService(`service-${i}`)),
  );
}

for (const count of [50, 200]) {
  describe(`dashboard with ${count} cards (frame: 16 ms)`, () => {
    const services = serviceList(count);
    useAppStore.setState({ services, orchestratorStatus: orchestratorStatus(), manifest: manifestOf("1", []) });
    mount(DashboardPage, { onSettings: () => {} });
    let pid = 50_000;
    bench("one service changes", () => {
      const next = [...useAppStore.getState().services];
      next[1] = { ...next[1], status: { ...next[1].status, error_message: `exit ${pid++}` } };
      act(() => useAppStore.setState({ services: next }));
    }, { time: 1_000 });
  });
}

describe("log viewer with 2,000 coloured lines (frame: 16 ms)", () => {
  const logs: LogEntry[] = Array.from({ length: 2_000 }, (_, i) => ({
    timestamp: "2026-01-01T00:00:00Z",
    level: i % 5 === 0 ? "error" : "info",
    message: `\x1b[3${i % 8}mline ${i}\x1b[0m request took ${i % 97} ms`,
    source: "stdout",
  }));
  const container = mount(ServiceLogViewer, {
    serviceName: "svc",
    logs,
    onRefresh: () => {},
    onLineCountChange: () => {},
    onAutoRefreshChange: () => {},
  });
  const input = container.querySelector("input")!;
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  const terms = ["l", "li", "lin", "line", "line 1", "line 1", "line", ""];
  let next = 0;
  bench("one search keystroke", () => {
    act(() => {
      setValue.call(input, terms[next++ % terms.length]);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  }, { time: 2_000 });
});
