// A JSON value as a tree: coloured values, collapsible objects and arrays,
// and a search that prunes the tree to the matching entries. Values are
// shown as text, never as HTML: the pages carry no content-security policy,
// so nothing built from data may be inserted as markup.
import { ChevronDown, ChevronRight } from "lucide-react";
import { memo, useMemo, useState } from "react";

import { mergeClassNames } from "../../lib/utils";
import { isContainer, pruneJson, type JsonValue } from "./pruneJson";

export interface JsonViewerProps {
  data: JsonValue;
  className?: string;
  defaultExpanded?: boolean;
  maxDepth?: number;
  searchTerm?: string;
  compact?: boolean;
}

export interface JsonNodeProps {
  keyName?: string;
  value: JsonValue;
  depth: number;
  defaultExpanded: boolean;
  maxDepth: number;
  isLast: boolean;
}

export const jsonViewerTexts = {
  expand: "Expand",
  collapse: "Collapse",
} as const;

const kPunctuation = "text-gray-600 dark:text-gray-400";

function Punctuation({ text }: { text: string }) {
  return <span className={kPunctuation}>{text}</span>;
}

function Scalar({ value }: { value: JsonValue }) {
  if (value === null) return <span className="text-gray-500 dark:text-gray-400">null</span>;
  if (Array.isArray(value)) return <span className="text-gray-500">[]</span>;
  switch (typeof value) {
    case "object":
      return <span className="text-gray-500">{"{}"}</span>;
    case "string":
      return (
        <span className="text-green-700 dark:text-green-400">
          "<bdi>{value}</bdi>"
        </span>
      );
    case "number":
      return <span className="text-blue-600 dark:text-blue-400">{String(value)}</span>;
    case "boolean":
      return <span className="text-purple-600 dark:text-purple-400">{String(value)}</span>;
    default:
      return <span className="text-gray-600 dark:text-gray-300">{String(value)}</span>;
  }
}

export const JsonNode = memo(function JsonNode({ keyName, value, depth, defaultExpanded, maxDepth, isLast }: JsonNodeProps) {
  const [expanded, setExpanded] = useState(defaultExpanded && depth < maxDepth);
  const keyPart = keyName !== undefined && (
    <>
      <span className="text-blue-700 dark:text-blue-300">
        "<bdi>{keyName}</bdi>"
      </span>
      <Punctuation text=": " />
    </>
  );
  const comma = !isLast && <Punctuation text="," />;

  const entries: [string | undefined, JsonValue][] = !isContainer(value)
    ? []
    : Array.isArray(value)
      ? value.map((entry) => [undefined, entry])
      : Object.entries(value);
  if (entries.length === 0) {
    return (
      <span data-json-node="">
        {keyPart}
        <Scalar value={value} />
        {comma}
      </span>
    );
  }

  const isArray = Array.isArray(value);
  const [open, close] = isArray ? ["[", "]"] : ["{", "}"];
  return (
    <span data-json-node="">
      {keyPart}
      <button
        type="button"
        aria-expanded={expanded}
        aria-label={expanded ? jsonViewerTexts.collapse : jsonViewerTexts.expand}
        onClick={() => setExpanded((e) => !e)}
        className="inline-flex rounded align-middle hover:bg-gray-100 dark:hover:bg-gray-800"
      >
        {expanded ? <ChevronDown className="size-3 text-gray-500" /> : <ChevronRight className="size-3 text-gray-500" />}
      </button>
      <Punctuation text={open} />
      {expanded ? (
        <>
          <span className="block pl-4">
            {entries.map(([key, entry], index) => (
              <span key={key ?? index} className="my-0.5 block">
                <JsonNode
                  keyName={key}
                  value={entry}
                  depth={depth + 1}
                  defaultExpanded={defaultExpanded}
                  maxDepth={maxDepth}
                  isLast={index === entries.length - 1}
                />
              </span>
            ))}
          </span>
          <Punctuation text={close} />
        </>
      ) : (
        <>
          <span className="mx-1 text-xs text-gray-500">{`${entries.length} ${isArray ? "items" : "keys"}`}</span>
          <Punctuation text={close} />
        </>
      )}
      {comma}
    </span>
  );
});

export const JsonViewer = memo(function JsonViewer({
  data,
  className,
  defaultExpanded = true,
  maxDepth = 3,
  searchTerm = "",
  compact = false,
}: JsonViewerProps) {
  const shown = useMemo(() => pruneJson(data, searchTerm), [data, searchTerm]);
  return (
    <div className={mergeClassNames("overflow-x-auto font-mono text-sm", !compact && "min-h-[200px]", className)}>
      <JsonNode value={shown} depth={0} defaultExpanded={defaultExpanded} maxDepth={maxDepth} isLast />
    </div>
  );
});
