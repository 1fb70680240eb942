// The sync set-up's place, until the sync set-up page takes it.
export const kConfigurePlaceholder = "Sync set-up";

export function component() {
  return <p className="p-6 text-gray-600">{kConfigurePlaceholder}</p>;
}
