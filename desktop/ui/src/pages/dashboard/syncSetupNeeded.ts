import { kTolvdService } from "../../api/tolvdStatusClient";
import type { Manifest, ServiceOverrides } from "../../api/types";

/** The manifest declares the sync service while no sync key is stored for it (an empty key counts as none). */
export function syncSetupNeeded(manifest: Manifest | null, overrides: ServiceOverrides | null): boolean {
  if (!manifest?.services || !Object.hasOwn(manifest.services, kTolvdService)) return false;
  const key: unknown = overrides?.[kTolvdService]?.env?.SYNC_KEY;
  return typeof key !== "string" || key === "";
}

// Put off for the rest of this window's life: "/" shows the dashboard, and the sync card still offers the set-up.
let putOff = false;

/** The user chose to set up sync later: "/" no longer sends to the set-up until the page is loaded again. */
export function putOffSyncSetup(): void {
  putOff = true;
}

export function syncSetupPutOff(): boolean {
  return putOff;
}
