// The sync server lives beside the account service: "sync." in place of the
// account host's first label (or before a two-label host), same scheme and
// port; path, query, fragment and user information are dropped.

export function deriveSyncServerUrl(apiServer: string): string {
  let url: URL;
  try {
    url = new URL(apiServer);
  } catch {
    return apiServer;
  }
  const labels = url.hostname.split(".");
  if (labels.length < 2) return apiServer;
  const host = labels.length === 2 ? url.hostname : labels.slice(1).join(".");
  // URL.port is empty for the scheme's default port.
  const port = url.port === "" ? "" : `:${url.port}`;
  return `${url.protocol}//sync.${host}${port}`;
}
