// The JSON viewer's search per keystroke on a document of about 1 MB (a
// manifest of many services): each keystroke prunes the whole document
// afresh, building the compact JSON text of every entry at every level it
// keeps. Reference: a keystroke every 100 ms at a fast typist's pace; the
// document's JSON.stringify, which the first level already pays, beside it.
// Run by `make bench` (vitest bench, from desktop/ui).
import { bench, describe } from "vitest";

import { pruneJson } from "../../desktop/ui/src/components/json-viewer/pruneJson";
import { binaryService, manifestOf, staticService } from "../../desktop/ui/test/fake-engine/records";

function largeManifest(targetBytes: number) {
  const services = [];
  for (let i = 0; JSON.stringify(services).length < targetBytes; i++) {
    services.push(
      i % 5 === 0
        ? staticService(`site-${i}`, 8000 + (i % 1000), { runtime_config: { API_URL: `http://localhost:${9000 + i}` } })
        : binaryService(`service-${i}`, {
            env: { PORT: String(9000 + i), MODE: "production", LOG_LEVEL: "info" },
            args: ["--serve", `--port=${9000 + i}`, "--quiet"],
          }),
    );
  }
  return manifestOf("1.0", services);
}

const document = largeManifest(1024 * 1024);
const size = JSON.stringify(document).length;

// The texts a user types for one search, one keystroke at a time: a
// narrowing name, a key, and a text that matches nothing.
const keystrokes = ["s", "se", "ser", "serv", "servi", "service-4", "service-42", "env", "zzz"];

describe(`${(size / 1024).toFixed(0)} KiB manifest, ${Object.keys(document.services).length} services (a keystroke every 100 ms)`, () => {
  for (const term of keystrokes) {
    bench(`prune for "${term}"`, () => {
      pruneJson(document, term);
    }, { time: 500 });
  }
  bench("JSON.stringify of the document", () => {
    JSON.stringify(document);
  }, { time: 500 });
});
