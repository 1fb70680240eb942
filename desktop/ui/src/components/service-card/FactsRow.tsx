// The card's row of small facts: port, health, uptime, PID, download
// activity, the caller's extra facts and the restart count.
import { Clock, Heart, LoaderCircle, Network, RefreshCw, Server } from "lucide-react";
import { useMemo, type ReactNode } from "react";

import type { ServiceInstance } from "../../api/types";
import { nextHealthCheck, readHealth, type HealthTone } from "../../lib/serviceReading";
import { mergeClassNames } from "../../lib/utils";
import { CountdownBadge } from "../CountdownBadge";
import { RunningTime } from "../RunningTime";
import { HoverBox } from "./HoverBox";
import { useLatestRecord } from "./latestRecord";
import { serviceCardTexts as texts } from "./texts";
import type { ExtraInfoItem, IconComponent } from "./types";

const kToneClasses: Record<HealthTone, string> = {
  green: "text-green-700",
  red: "text-red-600",
  gray: "text-gray-500",
};

export const kDarkBadgeClasses = "bg-slate-800 border-slate-700 text-white";

// The states in which the service has a process: a PID of any other state names one that is gone.
const kStatesWithProcess: ReadonlySet<unknown> = new Set(["Starting", "Running", "Stopping"]);

/** The start time of a service that runs with one. */
function runningSince(state: unknown, startedAt: unknown): string | undefined {
  return state === "Running" && typeof startedAt === "string" && startedAt !== "" ? startedAt : undefined;
}

function Fact({
  icon: Icon,
  label,
  children,
  className,
  hover,
}: {
  icon: IconComponent;
  label: string;
  children: ReactNode;
  className?: string;
  hover?: ReactNode;
}) {
  // The same element while its class stays: a poll that redraws the card (a
  // new health time) then leaves the icon's SVG alone instead of drawing it
  // and writing its attributes again.
  const icon = useMemo(() => <Icon className={mergeClassNames("size-3.5 shrink-0 text-muted-foreground", className)} />, [Icon, className]);
  return (
    <div className={mergeClassNames("relative flex min-w-0 items-center gap-1", hover !== undefined && "group cursor-default", className)}>
      {icon}
      <span className="shrink-0 font-medium text-muted-foreground">{label}</span>
      <span className="min-w-0 [overflow-wrap:anywhere]">
        <bdi>{children}</bdi>
      </span>
      {hover}
    </div>
  );
}

// Made only while its hover box shows, from the latest record: a moved check redraws it alone.
function NextCheckCountdown({ service }: { service: ServiceInstance }) {
  const nextCheck = nextHealthCheck(useLatestRecord(service));
  return (
    <div className="flex items-center gap-2">
      {texts.nextHealthCheck}
      <CountdownBadge targetTime={nextCheck} variant="outline" className={kDarkBadgeClasses} />
    </div>
  );
}

function isSet(value: unknown): value is number {
  return typeof value === "number" && value !== 0;
}

export function FactsRow({ service, extraInfo }: { service: ServiceInstance; extraInfo: ExtraInfoItem[] }) {
  const status = service.status as Partial<ServiceInstance["status"]> | undefined;
  const port = isSet(service.port) ? service.port : undefined;
  const start = runningSince(status?.state, status?.started_at);
  // A health reading is of the running process; a stopped or failed one has only its last, stale one.
  const health = status?.state === "Running" ? readHealth(service) : undefined;
  const healthText = health?.text;
  const healthTone = health?.tone;
  const nextCheck = nextHealthCheck(service);
  const pid = isSet(status?.pid) && kStatesWithProcess.has(status?.state) ? status.pid : undefined;
  const downloading = status?.state === "Downloading";
  const restartCount = status?.restart?.count;
  const restarts = typeof restartCount === "number" && restartCount > 0 && !!service.restart ? restartCount : undefined;
  const attempts = isSet(service.restart?.attempts) ? service.restart.attempts : undefined;
  // Each fact is the same element while its own values stay: a new PID
  // redraws that fact alone, and the health hover box's countdown is made
  // only while the box shows.
  const portFact = useMemo(
    () =>
      port !== undefined && (
        <Fact icon={Network} label={texts.port}>
          {port}
        </Fact>
      ),
    [port],
  );
  const healthFact = useMemo(
    () =>
      healthText !== undefined &&
      healthTone !== undefined && (
        <Fact
          icon={Heart}
          label={texts.health}
          className={kToneClasses[healthTone]}
          hover={
            nextCheck === undefined ? undefined : (
              <HoverBox>
                {() => <NextCheckCountdown service={service} />}
              </HoverBox>
            )
          }
        >
          {healthText}
        </Fact>
      ),
    [healthText, healthTone, nextCheck, service],
  );
  const upFact = useMemo(
    () =>
      start !== undefined && (
        <Fact icon={Clock} label={texts.up}>
          <RunningTime start={start} />
        </Fact>
      ),
    [start],
  );
  const pidFact = useMemo(
    () =>
      pid !== undefined && (
        <Fact icon={Server} label={texts.pid}>
          {pid}
        </Fact>
      ),
    [pid],
  );
  const extraFacts = useMemo(
    () =>
      extraInfo.map((item, index) => (
        <Fact
          key={index}
          icon={item.icon}
          label={`${item.label}:`}
          hover={
            item.tooltip && (
              <HoverBox>
                <div className="mb-1 border-b border-slate-700 pb-1 font-bold">{item.tooltip.title}</div>
                {item.tooltip.items.map((row, i) => (
                  <div key={i} className="flex gap-2">
                    <span className="text-slate-400">{`${row.label}:`}</span>
                    <bdi className="font-mono">{row.value}</bdi>
                  </div>
                ))}
              </HoverBox>
            )
          }
        >
          {item.value}
        </Fact>
      )),
    [extraInfo],
  );
  const restartFact = useMemo(
    () =>
      restarts !== undefined && (
        <Fact icon={RefreshCw} label={texts.restarts}>
          {restarts}
          {attempts !== undefined && <span className="text-muted-foreground">{`/${attempts}`}</span>}
        </Fact>
      ),
    [restarts, attempts],
  );
  return (
    <div className="flex flex-wrap items-center gap-x-4 gap-y-2 text-sm">
      {portFact}
      {healthFact}
      {upFact}
      {pidFact}
      {downloading && (
        <div className="flex items-center gap-1 text-cyan-700">
          <LoaderCircle className="size-3.5 animate-spin" />
          {texts.downloading}
        </div>
      )}
      {extraFacts}
      {restartFact}
    </div>
  );
}
