import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { useCountdown } from "../../src/hooks/useCountdown";
import { calculateCountdown, elapsedShape, formatElapsedSince, type Countdown } from "../../src/lib/time";

const kNow = Date.parse("2025-03-10T12:00:00.000Z");
const kDayS = 86_400;

/** The date-time offsetMs from the fixed clock's now (negative: in the past). */
function at(offsetMs: number): string {
  return new Date(kNow + offsetMs).toISOString();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(kNow);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("formatElapsedSince", () => {
  const cases: { what: string; value: string | null | undefined; expected: string }[] = [
    { what: "999 ms ago", value: at(-999), expected: "0s" },
    { what: "60 s ago", value: at(-60_000), expected: "1m" },
    { what: "3,600 s ago", value: at(-3_600_000), expected: "1h" },
    { what: "90,061 s ago", value: at(-90_061_000), expected: "1d 1h 1m 1s" },
    { what: "one day and 5 s ago", value: at(-(kDayS + 5) * 1000), expected: "1d 5s" },
    { what: "now", value: at(0), expected: "0s" },
    { what: "an engine time with nine fraction digits", value: "2025-03-10T11:58:59.123456789Z", expected: "1m" },
    { what: "1 s ahead", value: at(1000), expected: "N/A" },
    { what: "unparsable", value: "garbage", expected: "N/A" },
    { what: "empty", value: "", expected: "N/A" },
    { what: "null", value: null, expected: "N/A" },
    { what: "absent", value: undefined, expected: "N/A" },
  ];
  it.each(cases)("$what: $expected", ({ value, expected }) => {
    expect(formatElapsedSince(value)).toBe(expected);
  });
});

describe("elapsedShape", () => {
  // Every time of the same leading unit fits the shape, so a running time's box keeps its width.
  const cases = [
    { text: "5s", shape: "00s" },
    { text: "1m 9s", shape: "00m 00s" },
    { text: "2h 5m", shape: "00h 00m 00s" },
    { text: "1d 5s", shape: "0d 00h 00m 00s" },
    { text: "715d 9h 29m 52s", shape: "000d 00h 00m 00s" },
    { text: "N/A", shape: "N/A" },
  ];
  it.each(cases)("$text: $shape", ({ text, shape }) => {
    expect(elapsedShape(text)).toBe(shape);
  });
});

describe("calculateCountdown", () => {
  const cases: { what: string; value: string | null | undefined; expected: Countdown }[] = [
    { what: "now", value: at(0), expected: { seconds: 0, display: "0s", isOverdue: false } },
    { what: "0.5 s past", value: at(-500), expected: { seconds: 0, display: "0s overdue", isOverdue: true } },
    { what: "59 s past", value: at(-59_000), expected: { seconds: 0, display: "59s overdue", isOverdue: true } },
    { what: "60 s past", value: at(-60_000), expected: { seconds: 0, display: "1m overdue", isOverdue: true } },
    { what: "3,599 s past", value: at(-3_599_000), expected: { seconds: 0, display: "59m overdue", isOverdue: true } },
    { what: "3,600 s past", value: at(-3_600_000), expected: { seconds: 0, display: "1h overdue", isOverdue: true } },
    { what: "two days past", value: at(-2 * kDayS * 1000), expected: { seconds: 0, display: "48h overdue", isOverdue: true } },
    { what: "1.5 s ahead", value: at(1_500), expected: { seconds: 1, display: "1s", isOverdue: false } },
    { what: "3,661 s ahead", value: at(3_661_000), expected: { seconds: 3_661, display: "1h 1m 1s", isOverdue: false } },
    { what: "86,400 s ahead", value: at(kDayS * 1000), expected: { seconds: 86_400, display: "1d", isOverdue: false } },
    { what: "unparsable", value: "garbage", expected: { seconds: 0, display: "Invalid time", isOverdue: false } },
    { what: "null", value: null, expected: { seconds: 0, display: "N/A", isOverdue: false } },
    { what: "absent", value: undefined, expected: { seconds: 0, display: "N/A", isOverdue: false } },
  ];
  it.each(cases)("$what: $expected.display", ({ value, expected }) => {
    expect(calculateCountdown(value)).toEqual(expected);
  });
});

describe("useCountdown", () => {
  let container: HTMLDivElement;
  let root: Root;
  let seen: Countdown[];

  function Probe({ target }: { target: string | null | undefined }) {
    seen.push(useCountdown(target));
    return null;
  }

  function mount(target: string | null | undefined): void {
    act(() => root.render(createElement(Probe, { target })));
  }

  const latest = () => seen[seen.length - 1];

  beforeEach(() => {
    // React's act() warns outside a test environment that declares it.
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    seen = [];
    container = document.createElement("div");
    root = createRoot(container);
  });

  afterEach(() => {
    act(() => root.unmount());
  });

  it("counts down once a second from the clock and runs into overdue", () => {
    mount(at(2_000));
    expect(seen[0]).toEqual({ seconds: 2, display: "2s", isOverdue: false });
    act(() => vi.advanceTimersByTime(1_000));
    expect(latest().display).toBe("1s");
    act(() => vi.advanceTimersByTime(2_000));
    expect(latest()).toEqual({ seconds: 0, display: "1s overdue", isOverdue: true });
  });

  it("reads the clock on each tick, so a late tick shows the true time left", () => {
    mount(at(10_000));
    // The clock jumps 5 s while no timer fires (a busy page), then one tick.
    vi.setSystemTime(kNow + 5_000);
    act(() => vi.advanceTimersByTime(1_000));
    expect(latest().display).toBe("4s");
  });

  it("an empty or absent value shows N/A and keeps no timer", () => {
    for (const target of ["", null, undefined]) {
      mount(target);
      expect(latest()).toEqual({ seconds: 0, display: "N/A", isOverdue: false });
      expect(vi.getTimerCount()).toBe(0);
    }
  });

  it("a new value restarts the countdown with one timer; unmounting stops it", () => {
    mount(at(60_000));
    mount(at(5_000));
    expect(latest().display).toBe("5s");
    expect(vi.getTimerCount()).toBe(1);
    mount(null);
    expect(latest().display).toBe("N/A");
    expect(vi.getTimerCount()).toBe(0);
    mount(at(5_000));
    act(() => root.unmount());
    expect(vi.getTimerCount()).toBe(0);
    root = createRoot(container);
  });

  it("an unparsable value shows Invalid time", () => {
    mount("garbage");
    expect(latest().display).toBe("Invalid time");
  });
});
