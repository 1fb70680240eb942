// Three lazily loaded pages that share the kit's modules as the interface's
// pages will (dashboard and settings: dialogs and form controls; configure:
// form controls), so that the build splits them into shared chunks.
const pages = {
  dashboard: () => import("./dashboard"),
  settings: () => import("./settings"),
  configure: () => import("./configure"),
};
// Kept reachable: the build drops what the entry leaves unused.
Object.assign(window, { pages });
