// The dashboard's sheets: the held manifest and the service overrides as raw
// JSON, each with its own search and copy. Memoised, as
// the page redraws on every poll that changes a record.
import { Check, Copy, LoaderCircle } from "lucide-react";
import { memo, type ReactNode } from "react";
import { toast } from "sonner";

import type { Manifest, ServiceOverrides } from "../../api/types";
import { JsonViewer } from "../../components/json-viewer/JsonViewer";
import type { JsonValue } from "../../components/json-viewer/pruneJson";
import { ResizableBottomSheet } from "../../components/ResizableBottomSheet";
import { useCopiedMark } from "../../components/service-card/useCopiedMark";
import { Button } from "../../components/ui/button";
import { DialogDescription, DialogTitle } from "../../components/ui/dialog";
import { Input } from "../../components/ui/input";
import { dashboardMessages, dashboardTexts as texts } from "./dashboardTexts";

interface SheetState {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  search: string;
  onSearchChange: (search: string) => void;
}

function SheetHeader({
  heading,
  line,
  search,
  onSearchChange,
  copyButton,
}: {
  heading: string;
  line?: string;
  search: string;
  onSearchChange: (search: string) => void;
  copyButton: ReactNode;
}) {
  return (
    // Room on the right for the sheet's corner cross.
    <div className="flex shrink-0 items-start justify-between gap-4 border-b px-4 py-3 pr-12">
      <div className="min-w-0">
        <DialogTitle>{heading}</DialogTitle>
        <DialogDescription className="mt-1 break-all text-xs">{line ?? ""}</DialogDescription>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        <Input className="h-8 w-48" placeholder={texts.searchJson} value={search} onChange={(event) => onSearchChange(event.target.value)} />
        {copyButton}
      </div>
    </div>
  );
}

export const ManifestSheet = memo(function ManifestSheet({
  open,
  onOpenChange,
  search,
  onSearchChange,
  manifest,
  loading,
}: SheetState & { manifest: Manifest | null; loading: boolean }) {
  const { copied, copy } = useCopiedMark();
  const line = manifest ? `${texts.manifestLine(manifest.version)}${manifest.source ? texts.fromHost(manifest.source) : ""}` : undefined;
  let body;
  if (loading) body = <LoaderCircle data-testid="manifest-spinner" className="mx-auto size-8 animate-spin text-blue-600" />;
  else if (manifest) body = <JsonViewer data={manifest as unknown as JsonValue} defaultExpanded maxDepth={3} searchTerm={search} />;
  else body = <p className="text-muted-foreground">{texts.noManifestContent}</p>;
  return (
    <ResizableBottomSheet open={open} onOpenChange={onOpenChange} defaultHeight={65} minHeight={25} maxHeight={90}>
      <div className="flex h-full flex-col">
        <SheetHeader
          heading={texts.manifestHeading}
          line={line}
          search={search}
          onSearchChange={onSearchChange}
          copyButton={
            <Button variant="ghost" size="sm" onClick={() => manifest && void copy(JSON.stringify(manifest, null, 2))}>
              {copied ? <Check /> : <Copy />}
              {copied ? texts.copied : texts.copy}
            </Button>
          }
        />
        <div className="min-h-0 flex-1 overflow-auto p-4">{body}</div>
      </div>
    </ResizableBottomSheet>
  );
});

async function copyOverrides(overrides: ServiceOverrides | null): Promise<void> {
  try {
    await navigator.clipboard.writeText(JSON.stringify(overrides ?? {}, null, 2));
  } catch (error) {
    console.error(dashboardMessages.copyFailedLog, error);
    return;
  }
  toast.success(dashboardMessages.overridesCopied);
}

export const OverridesSheet = memo(function OverridesSheet({
  open,
  onOpenChange,
  search,
  onSearchChange,
  overrides,
}: SheetState & { overrides: ServiceOverrides | null }) {
  return (
    <ResizableBottomSheet open={open} onOpenChange={onOpenChange} defaultHeight={65} minHeight={25} maxHeight={90}>
      <div className="flex h-full flex-col">
        <SheetHeader
          heading={texts.overridesHeading}
          line={overrides ? texts.overridesLine(Object.keys(overrides).length) : undefined}
          search={search}
          onSearchChange={onSearchChange}
          copyButton={
            <Button variant="ghost" size="sm" onClick={() => void copyOverrides(overrides)}>
              <Copy />
              {texts.copy}
            </Button>
          }
        />
        <div className="min-h-0 flex-1 overflow-auto p-4">
          <JsonViewer data={(overrides ?? {}) as unknown as JsonValue} searchTerm={search} />
        </div>
      </div>
    </ResizableBottomSheet>
  );
});
