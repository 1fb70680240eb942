// The file names of the web build: "<base>-<8 letters or digits>.<ext>" under
// assets/. Pages and the parts that pages fetch when first shown are named
// after their modules by the bundler (in lower case, words joined by "-");
// the shared chunks between them get their names here, from the one module
// that marks each, or "shared". The rule only names chunks: which chunks exist is the
// bundler's splitting of the pages' imports.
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
  { name: "json-viewer", marker: "src/components/json-viewer/JsonViewer.tsx" },
  { name: "input", marker: "src/components/ui/input.tsx" },
];

// Any other shared chunk: the bundler would name it after one of its
// modules, which may be a page's name ("index", "settings").
const kUnmarkedSharedName = "shared";

export type ChunkFacts = Pick<Rollup.PreRenderedChunk, "name" | "isEntry" | "isDynamicEntry" | "moduleIds">;

/** "ServiceJsonSheet" as "service-json-sheet": file names in one case, as the asset scheme has them. */
export function kebabName(name: string): string {
  return name
    .replace(/([a-z0-9])([A-Z])/g, "$1-$2")
    .replace(/[^A-Za-z0-9]+/g, "-")
    .replace(/^-|-$/g, "")
    .toLowerCase();
}

/** The bundler's chunk-name function for the sources below uiDir. */
export function chunkFileNames(uiDir: string): (chunk: ChunkFacts) => string {
  const markers = kSharedChunks.map((shared) => ({ name: shared.name, id: join(uiDir, shared.marker) }));
  return (chunk) => {
    // A page that holds a marker module alone keeps its page name.
    if (!chunk.isEntry && !chunk.isDynamicEntry) {
      const shared = markers.find((m) => chunk.moduleIds.includes(m.id));
      if (shared) return `assets/${shared.name}-${kHashPattern}.js`;
      return `assets/${kUnmarkedSharedName}-${kHashPattern}.js`;
    }
    return `assets/${kebabName(chunk.name)}-${kHashPattern}.js`;
  };
}
