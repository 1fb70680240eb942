// The test page: the interface's pieces mounted with fixture data, in a build
// of its own (never in the release dist/). Each module under fixtures/
// exports `fixtures`, a record of name to component; "?fixture=<name>" mounts
// one, no query lists them all. A mounted fixture marks the body with
// data-fixture="<name>".
import { StrictMode, useEffect, type ComponentType, type ReactNode } from "react";
import { createRoot } from "react-dom/client";

import "../../src/index.css";

export type Fixtures = Record<string, ComponentType>;

const modules = import.meta.glob<{ fixtures: Fixtures }>("./fixtures/*.tsx", { eager: true });
const fixtures: Fixtures = Object.assign({}, ...Object.values(modules).map((m) => m.fixtures));

function Mounted({ name, children }: { name: string; children: ReactNode }) {
  useEffect(() => {
    document.body.dataset.fixture = name;
  }, [name]);
  return <div className="p-6">{children}</div>;
}

function FixtureList() {
  return (
    <ul className="p-6">
      {Object.keys(fixtures)
        .sort()
        .map((name) => (
          <li key={name}>
            <a href={`?fixture=${encodeURIComponent(name)}`}>{name}</a>
          </li>
        ))}
    </ul>
  );
}

const name = new URLSearchParams(window.location.search).get("fixture") ?? "";
const Fixture = fixtures[name];
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    {Fixture ? (
      <Mounted name={name}>
        <Fixture />
      </Mounted>
    ) : (
      <FixtureList />
    )}
  </StrictMode>,
);
