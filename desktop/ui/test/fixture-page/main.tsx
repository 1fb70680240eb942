// The test page: the interface's pieces mounted with fixture data, in a
// build of its own (never in the release dist/). Each module under
// fixtures/ exports `fixtures`, a record of name to component.
// "?fixture=<name>" mounts one, no query lists them all; a test mounts the
// next one in place with window.fixturePage.mount(name), without reloading.
// A mounted fixture marks the body with data-fixture="<name>".
import { StrictMode, useEffect, type ComponentType, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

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

const container = document.getElementById("root")!;
let root: Root | undefined;

/** Unmounts what is mounted (dialogs and portals with it) and mounts the fixture of that name, or the list. */
function mount(name: string): void {
  root?.unmount();
  delete document.body.dataset.fixture;
  root = createRoot(container);
  const Fixture = fixtures[name];
  root.render(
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
}

declare global {
  interface Window {
    fixturePage: { mount: typeof mount };
  }
}

window.fixturePage = { mount };
mount(new URLSearchParams(window.location.search).get("fixture") ?? "");
