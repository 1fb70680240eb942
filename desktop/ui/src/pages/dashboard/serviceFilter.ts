// Which services the grid shows and in what order: the search over name,
// label and description, the status filter, and static before binary.
import type { ServiceInstance } from "../../api/types";
import { isHealthy, isUnhealthy } from "../../lib/serviceReading";

export const kStatusFilters = [
  "all",
  "running",
  "stopped",
  "failed",
  "starting",
  "healthy",
  "unhealthy",
  "binary",
  "static",
] as const;

export type StatusFilter = (typeof kStatusFilters)[number];

export const kFilterEntries: readonly { value: StatusFilter; label: string }[] = [
  { value: "all", label: "All Services" },
  { value: "running", label: "Running" },
  { value: "stopped", label: "Stopped" },
  { value: "failed", label: "Failed" },
  { value: "starting", label: "Starting" },
  { value: "healthy", label: "Healthy" },
  { value: "unhealthy", label: "Unhealthy" },
  { value: "binary", label: "Services (Binary)" },
  { value: "static", label: "Webapps (Static)" },
];

function matchesSearch(service: ServiceInstance, needle: string): boolean {
  const contains = (value: unknown) => typeof value === "string" && value.toLowerCase().includes(needle);
  return contains(service.name) || contains(service.label) || contains(service.description);
}

function matchesFilter(service: ServiceInstance, filter: StatusFilter): boolean {
  switch (filter) {
    case "all":
      return true;
    case "binary":
    case "static":
      return service.type === filter;
    case "healthy":
      return isHealthy(service);
    case "unhealthy":
      return isUnhealthy(service);
    default: {
      const state: unknown = service.status?.state;
      return typeof state === "string" && state.toLowerCase() === filter;
    }
  }
}

const typeRank = (service: ServiceInstance) => (service.type === "static" ? 0 : 1);
// The order of localeCompare, without building its collator on every call of a sort that runs on each poll.
const kByName = new Intl.Collator();

export function filterServices(services: readonly ServiceInstance[] | null | undefined, search: string, filter: StatusFilter): ServiceInstance[] {
  const needle = search.toLowerCase();
  return (services ?? [])
    .filter((service) => (needle === "" || matchesSearch(service, needle)) && matchesFilter(service, filter))
    .sort((a, b) => typeRank(a) - typeRank(b) || kByName.compare(a.name, b.name));
}
