// The pieces that the configure page and the set-up dialog lay out alike:
// the back arrow, and each step's content.
import { ArrowLeft } from "lucide-react";

import { Button } from "../ui/button";
import { LoginForm } from "./LoginForm";
import { OrganizationSelector } from "./OrganizationSelector";
import type { SetupFlow } from "./setupFlow";
import { setupTexts } from "./texts";

/** The arrow back from the organisation step; absent elsewhere and while a step runs. */
export function SetupBackButton({ flow }: { flow: SetupFlow }) {
  if (flow.step !== "select-org" || flow.isLoading) return null;
  return (
    <Button variant="ghost" size="icon" className="size-6" aria-label={setupTexts.back} onClick={flow.back}>
      <ArrowLeft />
    </Button>
  );
}

export function SetupStepContent({ flow }: { flow: SetupFlow }) {
  switch (flow.step) {
    case "login":
      return (
        <LoginForm
          onSubmit={flow.signIn}
          isLoading={flow.isLoading}
          error={flow.error}
          apiServer={flow.apiServer}
          syncServer={flow.syncServer}
          onApiServerChange={flow.setApiServer}
          onSyncServerChange={flow.setSyncServer}
          onCancel={flow.cancelSignIn}
        />
      );
    case "select-org":
      return (
        <OrganizationSelector
          organizations={flow.organizations}
          selectedOrganization={flow.selectedOrganization}
          onSelect={flow.selectOrganization}
          onConfirm={() => void flow.confirm()}
          isLoading={flow.isLoading}
        />
      );
    case "configuring":
      return (
        <div className="flex flex-col items-center gap-4 py-8">
          <div className="size-12 animate-spin rounded-full border-4 border-primary border-t-transparent" role="status" />
          <p className="text-sm text-muted-foreground">{setupTexts.configuringFor(flow.selectedOrganization?.name ?? "")}</p>
        </div>
      );
  }
}
