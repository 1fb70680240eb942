// The page's long tasks (over 50 ms, as Chromium reports them) from its
// first script on, for the benchmarks that give the longest.
import type { Chromium } from "../../desktop/ui/test/e2e/support";

type Page = Awaited<ReturnType<Chromium["context"]["newPage"]>>;

interface Probe {
  longTasks: number[];
}

/** Before the page loads: its long tasks' lengths are kept from then on. */
export async function watchLongTasks(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const probe = window as unknown as Probe;
    probe.longTasks = [];
    new PerformanceObserver((list) => list.getEntries().forEach((entry) => probe.longTasks.push(entry.duration))).observe({ type: "longtask", buffered: true });
  });
}

/** The lengths kept since the load or the last forgetLongTasks. */
export async function longTasksSeen(page: Page): Promise<number[]> {
  return page.evaluate(() => (window as unknown as Probe).longTasks);
}

export async function forgetLongTasks(page: Page): Promise<void> {
  await page.evaluate(() => void ((window as unknown as Probe).longTasks.length = 0));
}
