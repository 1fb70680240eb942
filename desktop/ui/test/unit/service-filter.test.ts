import { describe, expect, it } from "vitest";

import type { ServiceInstance } from "../../src/api/types";
import { filterServices, type StatusFilter } from "../../src/pages/dashboard/serviceFilter";
import { binaryService, instanceOf, runningStatus, staticService, stoppedStatus } from "../fake-engine/records";

const healthy = (s: ServiceInstance): ServiceInstance => ({ ...s, status: { ...s.status, health: { ...s.status.health, status: "healthy" } } });
const unhealthy = (s: ServiceInstance): ServiceInstance => ({
  ...s,
  status: { ...s.status, health: { ...s.status.health, status: "unhealthy", status_reason: "Request timed out" } },
});

const services: ServiceInstance[] = [
  healthy(instanceOf(binaryService("alpha", { label: "The Alpha", description: "first of all" }), runningStatus(1, null))),
  instanceOf(staticService("zeta", 8080, { label: "Zeta site" }), runningStatus(2, 8080)),
  unhealthy(instanceOf(binaryService("beta", { label: "xalpha" }), runningStatus(3, null))),
  instanceOf(binaryService("gamma"), { ...stoppedStatus(), state: "Failed" }),
  instanceOf(staticService("eta", 8081), { ...stoppedStatus(), state: "Downloading" }),
  // The older form of a healthy record.
  { ...instanceOf(binaryService("delta")), status: { ...stoppedStatus(), health: { status: "Healthy" } } } as unknown as ServiceInstance,
];

describe("the filtered list", () => {
  const cases: { what: string; search: string; filter: StatusFilter; expected: string[] }[] = [
    { what: "static first, then by name", search: "", filter: "all", expected: ["eta", "zeta", "alpha", "beta", "delta", "gamma"] },
    { what: "search in capitals finds inside a label", search: "ALP", filter: "all", expected: ["alpha", "beta"] },
    { what: "search reads the description", search: "FIRST OF", filter: "all", expected: ["alpha"] },
    { what: "webapps only", search: "", filter: "static", expected: ["eta", "zeta"] },
    { what: "binary only", search: "", filter: "binary", expected: ["alpha", "beta", "delta", "gamma"] },
    { what: "running by state", search: "", filter: "running", expected: ["zeta", "alpha", "beta"] },
    { what: "failed by state", search: "", filter: "failed", expected: ["gamma"] },
    { what: "no filter of its own for Downloading", search: "", filter: "starting", expected: [] },
    { what: "healthy as the engine writes it and in the older form", search: "", filter: "healthy", expected: ["alpha", "delta"] },
    { what: "unhealthy as the engine writes it", search: "", filter: "unhealthy", expected: ["beta"] },
    { what: "search and filter together", search: "a", filter: "static", expected: ["eta", "zeta"] },
    { what: "no match", search: "qq", filter: "all", expected: [] },
  ];
  it.each(cases)("$what", ({ search, filter, expected }) => {
    expect(filterServices(services, search, filter).map((s) => s.name)).toEqual(expected);
  });

  it("keeps the held list as it is", () => {
    const before = services.map((s) => s.name);
    filterServices(services, "", "all");
    expect(services.map((s) => s.name)).toEqual(before);
    expect(filterServices(null, "", "all")).toEqual([]);
  });
});
