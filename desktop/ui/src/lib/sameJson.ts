// Whether two values read from JSON hold the same, compared in place: the
// polls compare every record on each answer, and writing both out as texts
// left garbage to collect on every poll.

type Loose = Record<string, unknown>;

function isObject(value: unknown): value is Loose {
  return typeof value === "object" && value !== null;
}

/** Equal values, arrays in order, objects by their own keys in any order. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (!isObject(a) || !isObject(b)) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  return sameKeys(a, b, sameJson);
}

/** Both objects have the same own keys and `same` holds for each key's two values. */
export function sameKeys(a: Loose, b: Loose, same: (x: unknown, y: unknown, key: string) => boolean): boolean {
  let keys = 0;
  for (const key in a) {
    if (!Object.hasOwn(a, key)) continue;
    if (!Object.hasOwn(b, key) || !same(a[key], b[key], key)) return false;
    keys++;
  }
  for (const key in b) if (Object.hasOwn(b, key)) keys--;
  return keys === 0;
}
