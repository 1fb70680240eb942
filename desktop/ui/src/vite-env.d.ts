/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_DOWNLOAD_BASE?: string;
  readonly VITE_ACCOUNT_API_BASE?: string;
  readonly VITE_SYNC_ENC_KEY?: string;
  readonly VITE_SYNC_ENC_IV?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
