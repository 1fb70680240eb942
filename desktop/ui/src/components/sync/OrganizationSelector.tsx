// The organisation chooser of the set-up: one card per organisation, in the
// order the account service gave them, compared by id.
import { Building2, Check } from "lucide-react";

import type { Organization } from "../../api/accountClient";
import { mergeClassNames } from "../../lib/utils";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import { setupTexts } from "./texts";

export interface OrganizationSelectorProps {
  organizations: Organization[];
  selectedOrganization: Organization | null;
  onSelect: (organization: Organization) => void;
  onConfirm: () => void;
  isLoading: boolean;
}

function OrganizationPicture({ organization }: { organization: Organization }) {
  if (organization.picUrl) {
    return <img src={organization.picUrl} alt={organization.name} className="size-10 shrink-0 rounded-md object-cover" />;
  }
  return (
    <div className="flex size-10 shrink-0 items-center justify-center rounded-md bg-muted">
      <Building2 className="size-5 text-muted-foreground" />
    </div>
  );
}

export function OrganizationSelector({ organizations, selectedOrganization, onSelect, onConfirm, isLoading }: OrganizationSelectorProps) {
  if (organizations.length === 0) {
    return (
      <div className="flex flex-col items-center gap-2 py-8 text-center">
        <Building2 className="size-12 text-muted-foreground" />
        <h3 className="font-semibold">{setupTexts.noOrganizationsTitle}</h3>
        <p className="text-sm text-muted-foreground">{setupTexts.noOrganizationsText}</p>
      </div>
    );
  }
  return (
    <div className="space-y-4">
      <p className="text-sm text-muted-foreground">{setupTexts.selectPrompt}</p>
      <div className="max-h-[400px] space-y-2 overflow-y-auto">
        {organizations.map((organization) => {
          const selected = selectedOrganization?.id === organization.id;
          return (
            <Card
              key={organization.id}
              role="button"
              tabIndex={0}
              aria-pressed={selected}
              className={mergeClassNames(
                "cursor-pointer flex-row items-center gap-3 px-4 py-3 transition-colors hover:border-primary",
                selected && "border-primary bg-primary/5",
              )}
              onClick={() => onSelect(organization)}
              onKeyDown={(event) => {
                if (event.key !== "Enter" && event.key !== " ") return;
                event.preventDefault();
                onSelect(organization);
              }}
            >
              <OrganizationPicture organization={organization} />
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-2">
                  <span className="truncate font-semibold">{organization.name}</span>
                  {selected && <Check className="size-4 shrink-0 text-primary" aria-hidden />}
                </div>
                <p className="text-xs capitalize text-muted-foreground">{organization.type}</p>
                {organization.description && (
                  <p className="line-clamp-2 text-sm text-muted-foreground">{organization.description}</p>
                )}
              </div>
            </Card>
          );
        })}
      </div>
      <div className="flex justify-end">
        <Button onClick={onConfirm} disabled={!selectedOrganization || isLoading}>
          {isLoading ? setupTexts.configuringButton : setupTexts.continue}
        </Button>
      </div>
    </div>
  );
}
