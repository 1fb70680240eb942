// The start of the interface, in order: the two global error listeners, the
// router, and the mount into the element "root" (which replaces the start
// page's loading screen); without that element, a fatal notice instead.
import { RouterProvider, type AnyRoute } from "@tanstack/react-router";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { prepareClassNames } from "../lib/utils";
import { createAppRouter } from "./router";

export const kMountElementId = "root";

export const startTexts = {
  unhandledRejection: "[Global] Unhandled Promise rejection:",
  unhandledError: "[Global] Unhandled error:",
  rootMissing: "[Fatal] Root element not found!",
  fatalNotice: "Failed to initialize application. Please reload.",
} as const;

function showFatalNotice(): void {
  const block = document.createElement("div");
  block.style.cssText = "display:flex;align-items:center;justify-content:center;min-height:100vh";
  const notice = document.createElement("p");
  notice.textContent = startTexts.fatalNotice;
  block.append(notice);
  document.body.replaceChildren(block);
}

// A message, not a timer: a test's paused page clock would hold a timer back.
function inNextTask(run: () => void): void {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    run();
  };
  channel.port2.postMessage(null);
}

export function startApplication(routeTree: AnyRoute): void {
  window.addEventListener("unhandledrejection", (event) => {
    console.error(startTexts.unhandledRejection, event.reason);
  });
  window.addEventListener("error", (event) => {
    console.error(startTexts.unhandledError, event.error ?? event.message);
  });

  // The class merger's tables, then the router and the mount, each in a task
  // of their own: the bundle's evaluation before them is one long task
  // already, and the first page's render another.
  inNextTask(prepareClassNames);
  inNextTask(() => {
    const router = createAppRouter(routeTree);

    const element = document.getElementById(kMountElementId);
    if (!element) {
      console.error(startTexts.rootMissing);
      showFatalNotice();
      return;
    }
    createRoot(element).render(
      <StrictMode>
        <RouterProvider router={router} />
      </StrictMode>,
    );
  });
}
