import { kTolvdService } from "../../api/tolvdStatusClient";
import type { Manifest, ServiceOverrides } from "../../api/types";

/** The manifest declares the sync service while no sync key is stored for it (an empty key counts as none). */
export function syncSetupNeeded(manifest: Manifest | null, overrides: ServiceOverrides | null): boolean {
  if (!manifest?.services || !Object.hasOwn(manifest.services, kTolvdService)) return false;
  const key: unknown = overrides?.[kTolvdService]?.env?.SYNC_KEY;
  return typeof key !== "string" || key === "";
}
