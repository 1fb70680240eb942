// The engine in one line while its orchestrator runs: uptime, service
// counts, health, pending restarts, manifest, overrides and host.
import { Clock, Cpu, FileJson, Heart, Network, RefreshCw, TriangleAlert } from "lucide-react";
import { Fragment, memo, type ReactNode } from "react";

import type { Manifest, OrchestratorStatus, ServiceOverrides } from "../../api/types";
import { CountdownBadge } from "../../components/CountdownBadge";
import { RunningTime } from "../../components/RunningTime";
import { kDarkBadgeClasses } from "../../components/service-card/FactsRow";
import { HoverBox } from "../../components/service-card/HoverBox";
import { Button } from "../../components/ui/button";
import type { ServiceListReading } from "../../lib/serviceReading";
import { dashboardTexts as texts } from "./dashboardTexts";

/** The host of a manifest source that is a web address; none for a file path. */
export function sourceHost(source: string | undefined): string | undefined {
  if (!source) return undefined;
  try {
    const url = new URL(source);
    return url.protocol === "http:" || url.protocol === "https:" ? url.hostname : undefined;
  } catch {
    return undefined;
  }
}

function localDateTime(value: string | undefined): string {
  const time = value ? Date.parse(value) : NaN;
  return Number.isNaN(time) ? texts.unknown : new Date(time).toLocaleString();
}

function localTime(value: string): string {
  const time = Date.parse(value);
  return Number.isNaN(time) ? value : new Date(time).toLocaleTimeString();
}

function Item({ hover, children, testId }: { hover: ReactNode | (() => ReactNode); children: ReactNode; testId: string }) {
  return (
    <div data-testid={testId} className="group relative flex cursor-default items-center gap-1">
      {children}
      <HoverBox>{hover}</HoverBox>
    </div>
  );
}

// The line's icons as constant elements: a poll that redraws the line (a moved
// next check) leaves their SVG trees alone.
const kUptimeIcon = <Clock className="size-3.5" />;
const kServicesIcon = <Cpu className="size-3.5" />;
const kFailedIcon = <TriangleAlert className="size-3.5 text-red-700" />;
const kHealthyIcon = <Heart className="size-3.5 text-green-700" />;
const kRestartsIcon = <RefreshCw className="size-3.5 text-orange-700" />;
const kNetworkIcon = <Network className="size-3.5 shrink-0" />;

export interface SummaryLineProps {
  status: OrchestratorStatus;
  reading: ServiceListReading;
  manifest: Manifest | null;
  overrides: ServiceOverrides | null;
  manifestLoading: boolean;
  onOpenManifest: () => void;
  onOpenOverrides: () => void;
}

export const SummaryLine = memo(function SummaryLine({
  status,
  reading,
  manifest,
  overrides,
  manifestLoading,
  onOpenManifest,
  onOpenOverrides,
}: SummaryLineProps) {
  const reconciler = status.reconciler ?? ({} as Partial<OrchestratorStatus["reconciler"]>);
  const running = reconciler.services_running ?? 0;
  const total = reconciler.services_total ?? 0;
  const failed = reconciler.services_failed ?? 0;
  const version = reconciler.manifest_version;
  const host = sourceHost(manifest?.source);
  const overrideNames = Object.keys(overrides ?? {});
  const lanIp = status.host?.lan_ip;

  const items: { key: string; node: ReactNode }[] = [
    {
      key: "uptime",
      node: (
        <Item testId="summary-uptime" hover={() => texts.uptimeHover(localDateTime(status.started_at))}>
          {kUptimeIcon}
          <span className="text-muted-foreground">{texts.engineUp}</span>
          <RunningTime start={status.started_at} />
        </Item>
      ),
    },
    {
      key: "services",
      node: (
        <Item testId="summary-services" hover={texts.servicesHover(running, total)}>
          {kServicesIcon}
          <span>
            <span className="text-green-700">{running}</span>/{total} {texts.runningSuffix}
          </span>
        </Item>
      ),
    },
  ];
  if (failed > 0)
    items.push({
      key: "failed",
      node: (
        <Item testId="summary-failed" hover={texts.failedHover(failed)}>
          {kFailedIcon}
          <span className="text-red-700">{texts.failed(failed)}</span>
        </Item>
      ),
    });
  if (reading.healthy > 0)
    items.push({
      key: "healthy",
      node: (
        <Item
          testId="summary-healthy"
          hover={
            <>
              <div>{texts.healthyHover(reading.healthy)}</div>
              {reading.nextHealthCheck !== undefined && (
                <div className="mt-1 flex items-center gap-2">
                  {texts.nextHealthCheck}
                  <CountdownBadge targetTime={reading.nextHealthCheck} variant="outline" className={kDarkBadgeClasses} />
                </div>
              )}
            </>
          }
        >
          {kHealthyIcon}
          <span>
            <span className="text-green-700">{reading.healthy}</span> {texts.healthy}
          </span>
        </Item>
      ),
    });
  if (reading.pendingRestarts > 0)
    items.push({
      key: "restarts",
      node: (
        <Item
          testId="summary-restarts"
          hover={() =>
            `${texts.pendingRestartsHover(reading.pendingRestarts)}${
              reading.nextRestart !== undefined ? texts.nextRestartAt(localTime(reading.nextRestart)) : ""
            }`
          }
        >
          {kRestartsIcon}
          <span className="text-orange-700">{texts.pendingRestarts(reading.pendingRestarts)}</span>
          {reading.nextRestart !== undefined && <CountdownBadge targetTime={reading.nextRestart} variant="destructive" />}
        </Item>
      ),
    });
  if (version)
    items.push({
      key: "manifest",
      node: (
        <Item
          testId="summary-manifest"
          hover={`${texts.manifestHover(version)}${host !== undefined ? texts.fromHost(host) : ""}${texts.clickToView}`}
        >
          <span className="max-w-40 truncate [unicode-bidi:isolate]">{texts.manifestVersion(version)}</span>
          {host !== undefined && <span className="text-xs">({host})</span>}
          <Button
            variant="ghost"
            size="sm"
            className="size-6 p-0"
            aria-label={texts.viewManifest}
            disabled={manifestLoading}
            onClick={onOpenManifest}
          >
            <FileJson />
          </Button>
        </Item>
      ),
    });
  if (overrideNames.length > 0)
    items.push({
      key: "overrides",
      node: (
        <Item testId="summary-overrides" hover={texts.overridesHover(overrideNames)}>
          <span>{texts.overrides(overrideNames.length)}</span>
          <Button variant="ghost" size="sm" className="size-6 p-0" aria-label={texts.viewOverrides} onClick={onOpenOverrides}>
            <FileJson />
          </Button>
        </Item>
      ),
    });
  if (lanIp)
    items.push({
      key: "host",
      node: (
        <Item
          testId="summary-host"
          hover={
            <>
              <div>{texts.lanIp(lanIp)}</div>
              {status.host.platform && <div>{texts.platform(status.host.platform)}</div>}
              {status.host.arch && <div>{texts.arch(status.host.arch)}</div>}
            </>
          }
        >
          {kNetworkIcon}
          <bdi>{lanIp}</bdi>
        </Item>
      ),
    });

  return (
    <div data-testid="summary-line" className="flex flex-wrap items-center gap-3 rounded-md bg-muted px-3 py-2 text-sm text-muted-foreground">
      {items.map((item, index) => (
        <Fragment key={item.key}>
          {index > 0 && <div className="h-4 w-px bg-border" />}
          {item.node}
        </Fragment>
      ))}
    </div>
  );
});
