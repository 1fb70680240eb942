// The sync service's overrides as the set-up writes them: nine variables in
// a fixed order, and the whole overrides document with that one entry set.
import type { QuellmarClient } from "../../api/accountClient";
import { kTolvdService } from "../../api/tolvdStatusClient";
import type { ServiceOverride, ServiceOverrides } from "../../api/types";

const kKeyPattern = /^[0-9A-F]{64}$/;
const kIvPattern = /^[0-9A-F]{32}$/;

/** The five tables the sync service encrypts, each with its own variable of one shared value. */
export const kEncryptedTables = [
  "ENC_BILLING_INVOICES",
  "ENC_BILLING_ITEMS",
  "ENC_BILLING_PAYMENTS",
  "ENC_MEDICAL_RECORDS",
  "ENC_PERSONAL_DETAILS",
] as const;

/** "1::1::<key>::<iv>", or null unless the key is 64 and the IV 32 upper-case hexadecimal digits. */
export function encryptionKeyValue(key: string, iv: string): string | null {
  if (!kKeyPattern.test(key) || !kIvPattern.test(iv)) return null;
  return `1::1::${key}::${iv}`;
}

const kIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const kIdLength = 21;

/** 21 characters of the 64-letter URL-safe alphabet from the platform's strong random source. */
export function newInstanceId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(kIdLength));
  // 64 letters: the low six bits pick one without bias.
  return Array.from(bytes, (byte) => kIdAlphabet[byte & 63]).join("");
}

export interface TolvdOverrideInput {
  client: QuellmarClient;
  /** Written as the form holds it, neither checked nor trimmed. */
  syncServer: string;
  instanceId: string;
  encryptionKey: string;
}

export function tolvdOverride({ client, syncServer, instanceId, encryptionKey }: TolvdOverrideInput): ServiceOverride {
  const env: Record<string, string> = {
    SYNC_KEY: client.id,
    SYNC_ORGANIZATION: client.organization,
    SYNC_REMOTE_URI: syncServer,
    SYNC_INSTANCE_ID: instanceId,
  };
  for (const table of kEncryptedTables) env[table] = encryptionKey;
  return { env, env_merge_strategy: "merge", args: [], args_merge_strategy: "merge" };
}

// The engine stores a posted document as the whole of its overrides, so the
// other services' entries must travel with the new one.
/** The held overrides with the sync service's entry replaced in its place, or added last. */
export function withTolvdOverride(held: ServiceOverrides | null, entry: ServiceOverride): ServiceOverrides {
  return { ...held, [kTolvdService]: entry };
}
