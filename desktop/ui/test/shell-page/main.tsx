// The shell test page: the interface's own routes and pages, built in test
// mode, with test routes beside them: a page that throws while
// window.shellPage.fault is set, a page of links to a lazily loaded test
// page, and a root that throws when the address has ?crash-root. The toast
// calls are on window.shellPage.toast.
import { createRoute, lazyRouteComponent, Link } from "@tanstack/react-router";
import { toast } from "sonner";

import "../../src/index.css";
import { kPageRoutes, RootRoute } from "../../src/routes";
import { RootComponent } from "../../src/shell/RootComponent";
import { startApplication } from "../../src/shell/start";
import { kPageFault, kRecovered, kRootFault } from "./texts";

window.shellPage = { fault: true, renders: 0, toast };

function Throwing() {
  window.shellPage.renders++;
  if (window.shellPage.fault) throw new Error(kPageFault);
  return <p>{kRecovered}</p>;
}

function Links() {
  return (
    <nav className="flex gap-4 p-6">
      <Link to="/test/lazy">Lazy page</Link>
      <Link to="/settings">Settings</Link>
    </nav>
  );
}

function CrashableRoot() {
  if (new URLSearchParams(window.location.search).has("crash-root")) throw new Error(kRootFault);
  return <RootComponent />;
}

const ThrowingRoute = createRoute({ getParentRoute: () => RootRoute, path: "/test/throws", component: Throwing });
const LinksRoute = createRoute({ getParentRoute: () => RootRoute, path: "/test/links", component: Links });
const LazyRoute = createRoute({
  getParentRoute: () => RootRoute,
  path: "/test/lazy",
  component: lazyRouteComponent(() => import("./lazy-page"), "component"),
});

RootRoute.update({ component: CrashableRoot });
startApplication(RootRoute.addChildren({ ...kPageRoutes, ThrowingRoute, LinksRoute, LazyRoute }));
