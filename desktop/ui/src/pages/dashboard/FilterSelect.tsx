// The dashboard's status filter: a stand-in button with the chosen filter
// until the select's module (the select primitive and its positioning) has
// come, which the first approach of the button fetches.
import { ChevronDownIcon } from "lucide-react";

import { deferredPart } from "../../components/LazyPart";
import { kSelectTriggerLook } from "../../components/ui/popup-looks";
import { mergeClassNames } from "../../lib/utils";
import { kFilterEntries, type StatusFilter } from "./serviceFilter";

export interface FilterSelectProps {
  filter: StatusFilter;
  onFilterChange: (filter: StatusFilter) => void;
  /** The button's accessible name and the placeholder. */
  label: string;
}

const useSelectPopup = deferredPart(() => import("./FilterSelectPopup").then((module) => module.FilterSelectPopup));

export function FilterSelect(props: FilterSelectProps) {
  const { Part: Popup, pressed, focused, standIn } = useSelectPopup();
  if (Popup) return <Popup {...props} defaultOpen={pressed} takeFocus={focused} />;
  const chosen = kFilterEntries.find((entry) => entry.value === props.filter)?.label ?? props.label;
  return (
    <button
      type="button"
      role="combobox"
      aria-label={props.label}
      aria-expanded={false}
      aria-autocomplete="none"
      data-slot="select-trigger"
      data-size="default"
      data-state="closed"
      className={mergeClassNames(kSelectTriggerLook, "h-9 w-48")}
      {...standIn}
    >
      <span data-slot="select-value" style={{ pointerEvents: "none" }}>
        {chosen}
      </span>
      <ChevronDownIcon aria-hidden="true" className="size-4 opacity-50" />
    </button>
  );
}
