// The search of the JSON viewer: a container keeps the entries whose key,
// or whose value's compact JSON text, contains the search text (both
// lower-cased); an array's keys are its positions as decimal text. A kept
// container takes its own pruned value, or its whole value when nothing
// inside it matches (a member found by its key, say, whose value holds no
// match). Scalars are never pruned.

export type JsonValue = unknown;

/** A non-null object or an array. */
export function isContainer(value: unknown): value is Record<string, unknown> | unknown[] {
  return typeof value === "object" && value !== null;
}

function contains(text: string | undefined, term: string): boolean {
  return text !== undefined && text.toLowerCase().includes(term);
}

/** The pruned value, or undefined when no entry of the container was kept. */
function prune(value: Record<string, unknown> | unknown[], term: string): Record<string, unknown> | unknown[] | undefined {
  const keep = (key: string, entry: unknown): { kept: boolean; value: unknown } => {
    if (!contains(key, term) && !contains(JSON.stringify(entry), term)) return { kept: false, value: undefined };
    if (!isContainer(entry)) return { kept: true, value: entry };
    return { kept: true, value: prune(entry, term) ?? entry };
  };
  if (Array.isArray(value)) {
    const kept: unknown[] = [];
    value.forEach((entry, index) => {
      const outcome = keep(String(index), entry);
      if (outcome.kept) kept.push(outcome.value);
    });
    return kept.length > 0 ? kept : undefined;
  }
  const kept: Record<string, unknown> = {};
  let any = false;
  for (const [key, entry] of Object.entries(value)) {
    const outcome = keep(key, entry);
    if (!outcome.kept) continue;
    kept[key] = outcome.value;
    any = true;
  }
  return any ? kept : undefined;
}

/** What the viewer shows for a search: data itself without one, an empty object when nothing matched. */
export function pruneJson(data: JsonValue, searchTerm: string): JsonValue {
  if (searchTerm === "" || !isContainer(data)) return data;
  return prune(data, searchTerm.toLowerCase()) ?? {};
}
