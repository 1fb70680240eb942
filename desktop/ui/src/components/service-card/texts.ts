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
