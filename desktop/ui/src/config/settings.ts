// The deployment's settings, fixed when the interface is built: Vite takes
// them from the build's environment or from the .env files beside
// package.json (placeholders). Nothing here may be logged: the key and the
// IV are secrets of the deployment.

const env = import.meta.env;

const kDefaultManifestPath = "/brindle/manifests/quellmar.json";

// A base URL without trailing slashes, so that paths join with one.
function baseUrl(value: string | undefined): string {
  return (value ?? "").replace(/\/+$/, "");
}

/** The https base of the maker's download host. */
export const downloadBase = baseUrl(env.VITE_DOWNLOAD_BASE);

/** The manifest the first set-up posts and the settings page offers. */
export const defaultManifestUrl = `${downloadBase}${kDefaultManifestPath}`;

/** The base URL of the remote account service. */
export const defaultApiServer = baseUrl(env.VITE_ACCOUNT_API_BASE);

/** The sync service's encryption key: 64 hexadecimal digits, or empty when the build has none. */
export const syncEncryptionKey = env.VITE_SYNC_ENC_KEY ?? "";

/** The sync service's initialisation vector: 32 hexadecimal digits, or empty. */
export const syncEncryptionIv = env.VITE_SYNC_ENC_IV ?? "";
