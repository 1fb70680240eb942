// The service card's own words, each written once.

export const serviceCardTexts = {
  accessTitle: (label: string) => `Click to access ${label}`,
  actionsButton: "Service actions",
  start: "Start",
  stop: "Stop",
  restart: "Restart",
  checkHealth: "Check Health",
  viewLogs: "View Logs",
  viewJson: "View JSON",
  cancel: "Cancel",
  actionFailed: "Failed to perform action:",
  port: "Port:",
  health: "Health:",
  up: "Up:",
  pid: "PID:",
  downloading: "Downloading binary...",
  restarts: "Restarts:",
  nextHealthCheck: "Next health check:",
  restartScheduled: "Restart scheduled in",
  serviceFailed: "Service failed:",
  automaticRestart: "Automatic restart will be attempted",
  healthFailures: (count: number) => `Health check failures: ${count}`,
  error: "Error: ",
  showMore: "Show More",
  showLess: "Show Less",
} as const;

export type ConfirmationType = "start" | "stop" | "restart";

export interface OutcomeTexts {
  /** Shown on the card from the confirmation until the outcome. */
  progress: string;
  done: (label: string) => string;
  failed: (label: string) => string;
}

export const outcomeTexts: Record<ConfirmationType, OutcomeTexts> = {
  start: { progress: "Starting…", done: (label) => `${label} started`, failed: (label) => `Could not start ${label}` },
  stop: { progress: "Stopping…", done: (label) => `${label} stopped`, failed: (label) => `Could not stop ${label}` },
  restart: { progress: "Restarting…", done: (label) => `${label} restarted`, failed: (label) => `Could not restart ${label}` },
};

export interface ConfirmationTexts {
  title: (label: string) => string;
  description: (label: string) => string;
  confirm: string;
}

export const confirmationTexts: Record<ConfirmationType, ConfirmationTexts> = {
  start: {
    title: (label) => `Start ${label}?`,
    description: (label) =>
      `Are you sure you want to start the ${label} service? This will initialize the service and make it available.`,
    confirm: "Start Service",
  },
  stop: {
    title: (label) => `Stop ${label}?`,
    description: (label) =>
      `Are you sure you want to stop the ${label} service? This will terminate the running process and make the service unavailable.`,
    confirm: "Stop Service",
  },
  restart: {
    title: (label) => `Restart ${label}?`,
    description: (label) =>
      `Are you sure you want to restart the ${label} service? This will stop and then start the service, causing a brief interruption.`,
    confirm: "Restart Service",
  },
};

export const accessTexts = {
  title: (label: string) => `Open ${label}`,
  description: "Choose how to access this service:",
  networkHeading: "Network Access (Recommended)",
  networkNote: "Accessible from any device on your network",
  localHeading: "Localhost Access",
  localNote: "Only accessible from this machine (use if firewall blocks network access)",
  hintMark: "💡",
  hint: "If network access doesn't work, your firewall may be blocking connections. Use localhost access instead or configure your firewall to allow Brindle.",
  cancel: "Cancel",
  openLocal: "Open Localhost",
  openNetwork: "Open Network",
  networkAddress: (lanIp: string, port: number) => `http://${lanIp}:${port}`,
  // The engine serves a site on 0.0.0.0: the IPv4 loopback reaches it, where
  // "localhost" would try [::1] first, which anyone could hold.
  localAddress: (port: number) => `http://127.0.0.1:${port}`,
  openedLocal: "Opened via localhost",
  openedLocalDescription: (label: string) => `Accessing ${label} on this machine only`,
  openedNetwork: "Opened via network",
  openedNetworkDescription: (label: string, lanIp: string, port: number) => `Accessing ${label} at ${lanIp}:${port}`,
  noLanIp: "LAN IP not available",
} as const;

export const jsonSheetTexts = {
  heading: (label: string) => `Service JSON - ${label}`,
  subtitle: (name: string) => `Raw JSON content for ${name} service`,
  search: "Search JSON...",
  copy: "Copy",
  copied: "Copied",
  copyFailed: "Failed to copy:",
} as const;
