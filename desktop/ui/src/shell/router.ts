// The router with its options written out: preloading on intent after the
// 50 ms rest, browser history, and the router's own views for a path that
// matches nothing ("Not Found") and for an error of RootComponent itself
// ("Something went wrong!" with "Show Error" / "Hide Error").
import { createRouter, type AnyRoute } from "@tanstack/react-router";

export const kPreloadDelayMs = 50;

export function createAppRouter(routeTree: AnyRoute) {
  return createRouter({
    routeTree,
    // The routes take no router context.
    context: {},
    defaultPreload: "intent",
    defaultPreloadDelay: kPreloadDelayMs,
  });
}
