// The dashboard's status filter as the kit's select, fetched when its
// button is first approached (the stand-in in FilterSelect.tsx shows before).
import { Fragment, useEffect, useRef } from "react";

import { Select, SelectContent, SelectItem, SelectSeparator, SelectTrigger, SelectValue } from "../../components/ui/select";
import type { FilterSelectProps } from "./FilterSelect";
import { kFilterEntries, type StatusFilter } from "./serviceFilter";

// The separator stands before the two type filters.
const kFirstTypeFilter = "binary";

export function FilterSelectPopup({
  filter,
  onFilterChange,
  label,
  defaultOpen,
  takeFocus,
}: FilterSelectProps & { defaultOpen: boolean; takeFocus: boolean }) {
  const trigger = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (takeFocus && !defaultOpen) trigger.current?.focus();
  }, [takeFocus, defaultOpen]);
  return (
    <Select value={filter} onValueChange={(value) => onFilterChange(value as StatusFilter)} defaultOpen={defaultOpen}>
      <SelectTrigger ref={trigger} className="w-48" aria-label={label}>
        <SelectValue placeholder={label} />
      </SelectTrigger>
      <SelectContent>
        {kFilterEntries.map((entry) => (
          <Fragment key={entry.value}>
            {entry.value === kFirstTypeFilter && <SelectSeparator />}
            <SelectItem value={entry.value}>{entry.label}</SelectItem>
          </Fragment>
        ))}
      </SelectContent>
    </Select>
  );
}
