// The settings page's own words: notices, console lines, hints and the
// dialogs' texts.
import { downloadBase } from "../../config/settings";

export const settingsTexts = {
  title: "Settings",
  subtitle: "Configure your Brindle application",
  back: "Back to Dashboard",

  manifestSection: "Manifest Configuration",
  manifestSectionLine: "Update the service manifest URL to change your application configuration",
  manifestUrlLabel: "Manifest URL",
  manifestUrlPlaceholder: `${downloadBase}/brindle/manifests/...`,
  resetUrl: "Reset to default manifest URL",
  currentVersion: "Current version:",
  updateManifest: "Update Manifest",
  updating: "Updating...",
  sameSourceHint: "This URL is already the current manifest source",

  dangerZone: "Danger Zone",
  dangerZoneLine: "Critical orchestrator controls - use with caution",
  orchestratorControl: "Orchestrator Control",
  runningLine: "Stop the orchestrator and all running services. This will terminate all active processes.",
  stoppedLine: "Start the orchestrator to begin managing services according to the current manifest.",
  startOrchestrator: "Start Orchestrator",
  stopOrchestrator: "Stop Orchestrator",
  restartOrchestrator: "Restart Orchestrator",
  resetOperations: "Reset Operations",
  resetOperationsLine: "These operations require the orchestrator to be stopped and will permanently remove data.",
  resetCache: "Reset Cache",
  resetDatabase: "Reset Database",
  resetAllData: "Reset All Data",
  resetsNeedStop: "Stop the orchestrator to access reset operations",

  cancel: "Cancel",
  updateTitle: "Update Manifest?",
  updateBody: "This will update the service manifest to:",
  updateRestartNote: "The orchestrator will be restarted automatically.",
  startTitle: "Start Orchestrator?",
  startBody:
    "This will start the orchestrator and begin managing all configured services. Services will be started according to the current manifest configuration.",
  stopTitle: "Stop Orchestrator?",
  stopWarning: "Warning: This will stop the orchestrator and all running services.",
  // With nothing declared there is nothing to terminate, and saying "all 0 services" only alarms.
  stopBodyNoServices: "No services are declared: only the orchestrator stops.",
  updateFailedReason: (reason: string) => `The manifest was not updated: ${reason}`,
  stopBody: (total: number, running: number) =>
    `All ${total} services (${running} currently running) will be terminated. This action cannot be undone automatically.`,
  restartTitle: "Restart Orchestrator?",
  restartWarning: "This will stop and restart the orchestrator along with all running services.",
  restartBody: "All services will be restarted according to the current manifest. This may take a few moments.",
  resetDatabaseTitle: "Reset Database?",
  resetDatabaseWarning: "Warning: This will reset the orchestrator database.",
  resetCacheTitle: "Reset Cache?",
  resetCacheWarning: "This will reset the orchestrator cache.",
  resetDataTitle: "Reset All Data?",
  resetDataWarning: "DANGER: This will reset all orchestrator data.",
  cannotBeUndone: "This action cannot be undone.",

  enterUrl: "Please enter a manifest URL",
  manifestUpdated: "Manifest updated successfully",
  restarting: "Restarting orchestrator...",
  restarted: "Orchestrator restarted",
  updateFailed: "Failed to update manifest",
  updateFailedLog: "Failed to update manifest:",
} as const;

/** The outcome texts of the six dialogs that run one store action. */
export const actionTexts = {
  start: { success: "Orchestrator started successfully", failure: "Failed to start orchestrator", log: "Failed to start orchestrator:" },
  stop: { success: "Orchestrator stopped successfully", failure: "Failed to stop orchestrator", log: "Failed to stop orchestrator:" },
  restart: {
    success: "Orchestrator restarted successfully",
    failure: "Failed to restart orchestrator",
    log: "Failed to restart orchestrator:",
  },
  resetDatabase: { success: "Database reset successfully", failure: "Failed to reset database", log: "Failed to reset database:" },
  resetCache: { success: "Cache reset successfully", failure: "Failed to reset cache", log: "Failed to reset cache:" },
  resetData: { success: "All data reset successfully", failure: "Failed to reset data", log: "Failed to reset data:" },
} as const;

export type SettingsAction = keyof typeof actionTexts;
