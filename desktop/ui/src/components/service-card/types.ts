import type { ComponentType } from "react";

export type IconComponent = ComponentType<{ className?: string }>;

/** An extra entry of the actions menu, after the engine actions. */
export interface CustomAction {
  label: string;
  icon: IconComponent;
  onClick: () => void;
}

/** An extra fact of the facts row, with an optional hover box of rows. */
export interface ExtraInfoItem {
  icon: IconComponent;
  label: string;
  value: string;
  tooltip?: { title: string; items: { label: string; value: string }[] };
}
