// The JSON viewer: the search's pruning as a table, then the tree's text as
// the viewer renders it (jsdom).
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";

import { JsonViewer, type JsonViewerProps } from "../../src/components/json-viewer/JsonViewer";
import { pruneJson } from "../../src/components/json-viewer/pruneJson";

const kManifest = {
  version: "2.1",
  services: {
    web: { label: "Web", port: 8080, env: { MODE: "production" } },
    db: { label: "Database", port: 5432, env: {} },
  },
};

describe("the search's pruning", () => {
  const cases: { what: string; data: unknown; term: string; expected: unknown }[] = [
    { what: "no search shows the data itself", data: kManifest, term: "", expected: kManifest },
    {
      what: "a text found only in one string value keeps that value's path and nothing else",
      data: kManifest,
      term: "PRODUCTION",
      expected: { services: { web: { env: { MODE: "production" } } } },
    },
    {
      what: "a key match keeps a scalar value that does not match",
      data: kManifest,
      term: "vers",
      expected: { version: "2.1" },
    },
    {
      what: "a key match whose container holds no match keeps the whole value",
      data: { services: { web: { port: 8080 } }, other: 1 },
      term: "web",
      expected: { services: { web: { port: 8080 } } },
    },
    {
      what: "an array keeps only its matching elements, in order",
      data: { args: ["--serve", "--port", "80", "--serve-static"] },
      term: "serve",
      expected: { args: ["--serve", "--serve-static"] },
    },
    {
      what: "digits match array positions, whatever the value",
      data: ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"],
      term: "1",
      expected: ["b", "k", "l"],
    },
    { what: "no match shows an empty object", data: kManifest, term: "nowhere", expected: {} },
    { what: "an array with no match shows an empty object too", data: [1, 2], term: "x", expected: {} },
    { what: "a scalar is never hidden", data: "plain", term: "nowhere", expected: "plain" },
    { what: "null is never hidden", data: null, term: "x", expected: null },
    {
      what: "the compact JSON text counts, punctuation and quotes included",
      data: { a: { b: 1 }, c: 2 },
      term: '{"b"',
      expected: { a: { b: 1 } },
    },
    {
      what: "a match in the JSON text only keeps the container whole",
      data: { a: {}, b: 1 },
      term: "{}",
      expected: { a: {} },
    },
  ];
  it.each(cases)("$what", ({ data, term, expected }) => {
    expect(pruneJson(data, term)).toEqual(expected);
  });
});

describe("the tree as text", () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  let container: HTMLDivElement | undefined;
  let unmount: (() => void) | undefined;

  afterEach(() => {
    act(() => unmount?.());
    container?.remove();
  });

  function render(props: JsonViewerProps): string {
    container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    act(() => root.render(<JsonViewer {...props} />));
    unmount = () => root.unmount();
    return container.textContent ?? "";
  }

  const cases: { what: string; props: JsonViewerProps; expected: string }[] = [
    { what: "null", props: { data: null }, expected: "null" },
    { what: "an empty array", props: { data: [] }, expected: "[]" },
    { what: "an empty object", props: { data: {} }, expected: "{}" },
    { what: "a string as it is, in quotes", props: { data: 'a "b" <c>' }, expected: '"a "b" <c>"' },
    { what: "numbers and booleans", props: { data: [1.5, true, false] }, expected: "[1.5,true,false]" },
    {
      what: "no comma after the root or a last entry",
      props: { data: { a: 1, b: [2, 3], c: {} } },
      expected: '{"a": 1,"b": [2,3],"c": {}}',
    },
    {
      what: "containers at depth 3 collapsed with their count",
      props: { data: { a: { b: { c: [1, 2, 3], d: { e: 1 } } } } },
      expected: '{"a": {"b": {"c": [3 items],"d": {1 keys}}}}',
    },
    {
      what: "everything collapsed below the root with maxDepth 1",
      props: { data: { a: [1], b: 2 }, maxDepth: 1 },
      expected: '{"a": [1 items],"b": 2}',
    },
    { what: "the root collapsed without defaultExpanded", props: { data: { a: 1, b: 2 }, defaultExpanded: false }, expected: "{2 keys}" },
    {
      what: "a search's collapsed array counts the kept elements",
      props: { data: { a: { b: { list: ["x1", "y", "x2"] } } }, searchTerm: "x" },
      expected: '{"a": {"b": {"list": [2 items]}}}',
    },
    { what: "a search that matches nothing", props: { data: kManifest, searchTerm: "nowhere" }, expected: "{}" },
  ];
  it.each(cases)("$what", ({ props, expected }) => {
    expect(render(props)).toBe(expected);
  });

  it("keeps the box at least 200 px tall unless compact, and merges a caller's classes", () => {
    render({ data: 1, className: "text-xs" });
    expect(container!.firstElementChild!.className).toBe("overflow-x-auto font-mono min-h-[200px] text-xs");
    act(() => unmount?.());
    render({ data: 1, compact: true });
    expect(container!.firstElementChild!.className).toBe("overflow-x-auto font-mono text-sm");
  });
});
