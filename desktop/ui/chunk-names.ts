// The file names of the web build: "<base>-<8 letters or digits>.<ext>" under
// assets/. Pages are named after their modules by the bundler; the shared
// chunks between pages get their names here, from the one module that marks
// each. The rule only names chunks: which chunks exist is the bundler's
// splitting of the pages' imports.
import { join } from "node:path";

import type { Rollup } from "vite";

export const kHashPattern = "[hash:8]";

export interface SharedChunk {
  name: string;
  /** Path from desktop/ui of the module whose chunk takes the name. */
  marker: string;
}

// In order: a chunk holding two markers takes the first one's name.
export const kSharedChunks: readonly SharedChunk[] = [
  // The remote account client with the sign-in pieces (not the engine API
  // client, which stays in the main bundle).
  { name: "api-client", marker: "src/api/accountClient.ts" },
  { name: "alert-dialog", marker: "src/components/ui/alert-dialog.tsx" },
  { name: "label", marker: "src/components/ui/label.tsx" },
];

export type ChunkFacts = Pick<Rollup.PreRenderedChunk, "isEntry" | "isDynamicEntry" | "moduleIds">;

/** The bundler's chunk-name function for the sources below uiDir. */
export function chunkFileNames(uiDir: string): (chunk: ChunkFacts) => string {
  const markers = kSharedChunks.map((shared) => ({ name: shared.name, id: join(uiDir, shared.marker) }));
  return (chunk) => {
    // A page that holds a marker module alone keeps its page name.
    if (!chunk.isEntry && !chunk.isDynamicEntry) {
      const shared = markers.find((m) => chunk.moduleIds.includes(m.id));
      if (shared) return `assets/${shared.name}-${kHashPattern}.js`;
    }
    return `assets/[name]-${kHashPattern}.js`;
  };
}
