// The route tree: the root route with the shell, and one child per page.
// Each page's module is fetched on the first entry into its route (or on
// intent, from a link), together with the shared modules it imports, which
// the bundler hints as module preloads once per document. A page module
// exports its page as `component`.
import { createRootRoute, createRoute, lazyRouteComponent } from "@tanstack/react-router";

import { RootComponent } from "./shell/RootComponent";

export const RootRoute = createRootRoute({ component: RootComponent });

// No route sets an error view of its own: a page's error reaches the shell's
// ErrorBoundary, and only an error of RootComponent itself the router's view.
export const IndexRoute = createRoute({
  getParentRoute: () => RootRoute,
  path: "/",
  component: lazyRouteComponent(() => import("./pages/index/index"), "component"),
});

export const ConfigureRoute = createRoute({
  getParentRoute: () => RootRoute,
  path: "/configure",
  component: lazyRouteComponent(() => import("./pages/configure/configure"), "component"),
});

export const SettingsRoute = createRoute({
  getParentRoute: () => RootRoute,
  path: "/settings",
  component: lazyRouteComponent(() => import("./pages/settings/settings"), "component"),
});

export const kPageRoutes = { IndexRoute, ConfigureRoute, SettingsRoute };

export const routeTree = RootRoute.addChildren(kPageRoutes);
