// React components mounted into the document without JSX, for the
// benchmarks under bench/ui, which resolve no package of their own.
import { act, createElement, type ComponentType } from "react";
import { createRoot } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export { act };

export function mount<P extends object>(component: ComponentType<P>, props: P): HTMLElement {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  act(() => root.render(createElement(component, props)));
  return container;
}
