// The service record as a searchable JSON tree in the card's bottom sheet.
import { Check, Copy } from "lucide-react";
import { useState } from "react";

import type { ServiceInstance } from "../../api/types";
import { Isolated } from "../Isolated";
import { JsonViewer } from "../json-viewer/JsonViewer";
import type { JsonValue } from "../json-viewer/pruneJson";
import { CardResizableBottomSheet } from "../ResizableBottomSheet";
import { Button } from "../ui/button";
import { DialogDescription, DialogTitle } from "../ui/dialog";
import { Input } from "../ui/input";
import { useLatestRecord } from "./latestRecord";
import { jsonSheetTexts as texts } from "./texts";
import { useCopiedMark } from "./useCopiedMark";

export interface ServiceJsonSheetProps {
  service: ServiceInstance;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function ServiceJsonSheet({ service: shown, open, onOpenChange }: ServiceJsonSheetProps) {
  // The raw record as the engine sent it last, health times included.
  const service = useLatestRecord(shown);
  const [search, setSearch] = useState("");
  const { copied, copy } = useCopiedMark();
  const change = (next: boolean) => {
    if (!next) setSearch("");
    onOpenChange(next);
  };
  return (
    <CardResizableBottomSheet open={open} onOpenChange={change} defaultHeight={65} minHeight={25} maxHeight={90}>
      {/* Room on the right for the sheet's corner cross. */}
      <div className="flex shrink-0 items-start justify-between gap-4 border-b px-4 py-3 pr-12">
        <div className="min-w-0">
          <DialogTitle>
            <Isolated sentence={texts.heading} value={service.label} />
          </DialogTitle>
          <DialogDescription className="mt-1">
            <Isolated sentence={texts.subtitle} value={service.name} />
          </DialogDescription>
        </div>
        <div className="flex shrink-0 items-center gap-2">
          <Input className="h-8 w-48" placeholder={texts.search} value={search} onChange={(event) => setSearch(event.target.value)} />
          {/* The whole record, whatever the search shows. */}
          <Button variant="ghost" size="sm" onClick={() => void copy(JSON.stringify(service, null, 2))}>
            {copied ? <Check /> : <Copy />}
            {copied ? texts.copied : texts.copy}
          </Button>
        </div>
      </div>
      <div className="min-h-0 flex-1 overflow-auto p-4">
        <JsonViewer data={service as unknown as JsonValue} defaultExpanded maxDepth={3} searchTerm={search} />
      </div>
    </CardResizableBottomSheet>
  );
}
