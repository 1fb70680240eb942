// The root page's place, until the dashboard with its connection screens and
// first set-up takes it.
export const kDashboardPlaceholder = "Dashboard";

export function component() {
  return <p className="p-6 text-gray-600">{kDashboardPlaceholder}</p>;
}
