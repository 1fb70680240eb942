// The set-up flow bound to the interface: the account service, the one
// engine store, the toasts and the build's encryption settings.
import { useLayoutEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { useStore } from "zustand";

import { accountClient, type Organization } from "../../api/accountClient";
import { syncEncryptionIv, syncEncryptionKey } from "../../config/settings";
import { useAppStore } from "../../store/appStore";
import { createSetupFlow, type SetupFlow, type SetupNotifier } from "./setupFlow";

export const setupToasts: SetupNotifier = {
  success: (message) => void toast.success(message),
  error: (message) => void toast.error(message),
};

/** One flow for the component's life; `finish` is the front end's last step, read when it runs. */
export function useSetupFlow(apiServer: string, finish: (organization: Organization) => Promise<void>): SetupFlow {
  const finishRef = useRef(finish);
  useLayoutEffect(() => {
    finishRef.current = finish;
  });
  const [flow] = useState(() =>
    createSetupFlow(apiServer, {
      account: accountClient,
      engine: useAppStore,
      notify: setupToasts,
      encryption: { key: syncEncryptionKey, iv: syncEncryptionIv },
      finish: (organization) => finishRef.current(organization),
    }),
  );
  return useStore(flow);
}
