// The page module of the route "/"; the bundler names its chunk after this
// folder, the route's name.
export { DashboardRoute as component } from "../dashboard/DashboardRoute";
