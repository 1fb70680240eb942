import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { CountdownBadge, type CountdownBadgeProps } from "../../src/components/CountdownBadge";

const kNow = Date.parse("2025-03-10T12:00:00.000Z");
const inSeconds = (s: number) => new Date(kNow + s * 1000).toISOString();

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  vi.useFakeTimers();
  vi.setSystemTime(kNow);
  container = document.createElement("div");
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
});

function render(props: CountdownBadgeProps): HTMLElement | null {
  act(() => root.render(<CountdownBadge {...props} />));
  return container.querySelector("[data-slot=badge]");
}

describe("CountdownBadge", () => {
  const cases: { what: string; target: string; variant?: CountdownBadgeProps["variant"]; text: string; look: string; tone: string; pulsing: boolean }[] = [
    { what: "30 s ahead", target: inSeconds(30), variant: "default", text: "30s", look: "destructive", tone: "orange", pulsing: false },
    { what: "2 minutes ahead", target: inSeconds(120), variant: "default", text: "2m", look: "secondary", tone: "yellow", pulsing: false },
    { what: "10 minutes ahead, the given variant", target: inSeconds(600), variant: "default", text: "10m", look: "default", tone: "blue", pulsing: false },
    { what: "10 minutes ahead, outline by default", target: inSeconds(600), text: "10m", look: "outline", tone: "blue", pulsing: false },
    { what: "59 s ahead", target: inSeconds(59), text: "59s", look: "destructive", tone: "orange", pulsing: false },
    { what: "299 s ahead", target: inSeconds(299), text: "4m 59s", look: "secondary", tone: "yellow", pulsing: false },
    { what: "300 s ahead", target: inSeconds(300), text: "5m", look: "outline", tone: "blue", pulsing: false },
    { what: "90 s past", target: inSeconds(-90), variant: "default", text: "1m overdue", look: "destructive", tone: "red", pulsing: true },
    { what: "unreadable", target: "garbage", variant: "default", text: "Invalid time", look: "destructive", tone: "orange", pulsing: false },
  ];
  it.each(cases)("$what: $text, $look, $tone", ({ target, variant, text, look, tone, pulsing }) => {
    const badge = render({ targetTime: target, variant })!;
    expect(badge.textContent).toBe(text);
    expect(badge.dataset.variant).toBe(look);
    expect([...badge.classList].filter((c) => /^(bg|text|border)-\w+-\d00$/.test(c)).sort()).toEqual(
      [`bg-${tone}-100`, `border-${tone}-200`, `text-${tone}-800`],
    );
    expect(badge.classList.contains("animate-pulse")).toBe(pulsing);
    expect(badge.classList).toContain("font-mono");
  });

  it("draws nothing without a time", () => {
    for (const targetTime of [undefined, null, ""]) expect(render({ targetTime })).toBeNull();
  });

  it("a caller's colours win over the urgency colours", () => {
    const badge = render({ targetTime: inSeconds(600), className: "bg-slate-800 border-slate-700 text-white" })!;
    expect(badge.className).not.toMatch(/blue/);
    expect(badge.classList).toContain("bg-slate-800");
  });

  it("turns urgent as the time runs down", () => {
    const badge = render({ targetTime: inSeconds(61) })!;
    expect(badge.dataset.variant).toBe("secondary");
    act(() => vi.advanceTimersByTime(2_000));
    expect(badge.textContent).toBe("59s");
    expect(badge.dataset.variant).toBe("destructive");
  });
});
