// The sync server lives beside the account service: "sync." in place of the
// account host's first label (or before a two-label host), same scheme and
// port; path, query, fragment and user information are dropped. A host that
// is an IP address has no labels to replace: the sync server is taken to be
// on that host, the address as given.

function isIpAddress(hostname: string): boolean {
  return hostname.startsWith("[") || /^\d{1,3}(\.\d{1,3}){3}$/.test(hostname);
}

export function deriveSyncServerUrl(apiServer: string): string {
  let url: URL;
  try {
    url = new URL(apiServer);
  } catch {
    return apiServer;
  }
  if (isIpAddress(url.hostname)) return apiServer;
  const labels = url.hostname.split(".");
  if (labels.length < 2) return apiServer;
  const host = labels.length === 2 ? url.hostname : labels.slice(1).join(".");
  // URL.port is empty for the scheme's default port.
  const port = url.port === "" ? "" : `:${url.port}`;
  return `${url.protocol}//sync.${host}${port}`;
}
