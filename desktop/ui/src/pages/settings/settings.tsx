// The settings route's module.
export { SettingsPage as component } from "./SettingsPage";
