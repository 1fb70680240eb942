// The set-up flow that the configure page and the set-up dialog both run:
// sign in, choose an organisation, then create a client at the account
// service and write the sync service's overrides through the engine store.
// The front end supplies the last step (restart or start, and leaving).
import { createStore, type StoreApi } from "zustand/vanilla";

import { AccountRequestCancelled, type AccountClient, type AccountUser, type Organization } from "../../api/accountClient";
import type { AppState } from "../../store/appStore";
import { deriveSyncServerUrl } from "./deriveSyncServerUrl";
import { encryptionKeyValue, newInstanceId, tolvdOverride, withTolvdOverride } from "./overrides";
import { setupTexts } from "./texts";

export type SetupStep = "login" | "select-org" | "configuring";

export interface SetupFlowState {
  step: SetupStep;
  user: AccountUser | null;
  /** The account service's sign-in token, in memory only. */
  token: string | null;
  organizations: Organization[];
  selectedOrganization: Organization | null;
  isLoading: boolean;
  error: string | null;
  apiServer: string;
  syncServer: string;
}

export interface SetupFlowActions {
  signIn: (email: string, password: string) => Promise<void>;
  /** Gives up the sign-in under way: its request is aborted, and the form is free again. */
  cancelSignIn: () => void;
  selectOrganization: (organization: Organization) => void;
  confirm: () => Promise<void>;
  back: () => void;
  setApiServer: (apiServer: string) => void;
  setSyncServer: (syncServer: string) => void;
  /** Every field back to its first value, the servers from this base. */
  reset: (apiServer: string) => void;
}

export type SetupFlow = SetupFlowState & SetupFlowActions;

export interface SetupNotifier {
  success: (message: string) => void;
  error: (message: string) => void;
}

export interface SetupFlowDeps {
  account: AccountClient;
  /** The engine store: its overrides re-read and save. */
  engine: Pick<StoreApi<AppState>, "getState">;
  notify: SetupNotifier;
  /** The build's settings, checked before anything is created at the account service. */
  encryption: { key: string; iv: string };
  /** The front end's step after the save; a rejection fails the configuring step. */
  finish: (organization: Organization) => Promise<void>;
}

export function initialSetupState(apiServer: string): SetupFlowState {
  return {
    step: "login",
    user: null,
    token: null,
    organizations: [],
    selectedOrganization: null,
    isLoading: false,
    error: null,
    apiServer,
    syncServer: deriveSyncServerUrl(apiServer),
  };
}

const messageOf = (error: unknown, fallback: string) => (error instanceof Error ? error.message : fallback);

export function createSetupFlow(apiServer: string, deps: SetupFlowDeps): StoreApi<SetupFlow> {
  const { account, engine, notify, encryption, finish } = deps;
  return createStore<SetupFlow>()((set, get) => {
    // A step that a reset overtook (the dialog closed meanwhile) goes on with
    // its requests and toasts but no longer writes the flow's state.
    let generation = 0;
    // The sign-in under way, to be cancelled.
    let signingIn: AbortController | null = null;
    const writer = () => {
      const run = generation;
      return (partial: Partial<SetupFlowState>) => {
        if (run === generation) set(partial);
      };
    };

    return {
      ...initialSetupState(apiServer),

      signIn: async (email, password) => {
        const write = writer();
        const { apiServer } = get();
        const cancel = new AbortController();
        signingIn = cancel;
        write({ isLoading: true, error: null });
        try {
          const { user, token } = await account.signIn(apiServer, email, password, cancel.signal);
          write({ user, token });
          const organizations = await account.fetchOrganizations(apiServer, user.id, token, cancel.signal);
          if (organizations.length === 0) {
            write({ error: setupTexts.noOrganizations });
            return;
          }
          write({
            organizations,
            ...(organizations.length === 1 && { selectedOrganization: organizations[0] }),
            step: "select-org",
          });
        } catch (error) {
          // The user gave it up: nothing to report.
          if (error instanceof AccountRequestCancelled) return;
          const message = messageOf(error, setupTexts.loginFailed);
          write({ error: message });
          notify.error(message);
        } finally {
          if (signingIn === cancel) signingIn = null;
          write({ isLoading: false });
        }
      },

      cancelSignIn: () => signingIn?.abort(),

      selectOrganization: (organization) => set({ selectedOrganization: organization }),

      confirm: async () => {
        const { selectedOrganization: organization, user, token, apiServer, syncServer } = get();
        if (!organization || !user || !token) return;
        const write = writer();
        write({ isLoading: true, error: null, step: "configuring" });
        try {
          const encryptionKey = encryptionKeyValue(encryption.key, encryption.iv);
          if (encryptionKey === null) throw new Error(setupTexts.encryptionNotConfigured);
          const client = await account.createQuellmarClient(apiServer, organization.id, token);
          // Read again right before the save: the post replaces every
          // service's overrides, and a stale or failed read would lose them.
          await engine.getState().fetchServiceOverrides();
          const reread = engine.getState().errors.serviceOverrides;
          if (reread) throw new Error(reread.message);
          const entry = tolvdOverride({ client, syncServer, instanceId: newInstanceId(), encryptionKey });
          await engine.getState().updateServiceOverrides(withTolvdOverride(engine.getState().serviceOverrides, entry));
          notify.success(setupTexts.configurationSaved);
          await finish(organization);
        } catch (error) {
          // Nothing is undone: a saved document stays saved.
          const message = messageOf(error, setupTexts.configurationFailed);
          write({ error: message, step: "select-org" });
          notify.error(message);
        } finally {
          write({ isLoading: false });
        }
      },

      back: () => {
        const { step, isLoading } = get();
        if (step !== "select-org" || isLoading) return;
        // User and token stay until the next sign-in replaces them.
        set({ step: "login", organizations: [], selectedOrganization: null, error: null });
      },

      // The sync server follows every change of the API server, over whatever was typed there.
      setApiServer: (apiServer) => set({ apiServer, syncServer: deriveSyncServerUrl(apiServer) }),

      setSyncServer: (syncServer) => set({ syncServer }),

      reset: (apiServer) => {
        generation++;
        set(initialSetupState(apiServer));
      },
    };
  });
}
