// The time left until a scheduled moment, coloured by how soon it is.
import { useCountdown } from "../hooks/useCountdown";
import { timeTexts, type Countdown } from "../lib/time";
import { mergeClassNames } from "../lib/utils";
import { Badge } from "./ui/badge";

export type BadgeVariant = "default" | "secondary" | "destructive" | "outline";
export type CountdownTone = "red" | "orange" | "yellow" | "blue";

const kSoonSeconds = 60;
const kNearSeconds = 300;

export interface CountdownLook {
  variant: BadgeVariant;
  tone: CountdownTone;
  pulsing: boolean;
}

/** The badge's look for a countdown; `variant` is the one used while the time left is not short. */
export function countdownLook({ seconds, isOverdue }: Countdown, variant: BadgeVariant): CountdownLook {
  if (isOverdue) return { variant: "destructive", tone: "red", pulsing: true };
  if (seconds < kSoonSeconds) return { variant: "destructive", tone: "orange", pulsing: false };
  if (seconds < kNearSeconds) return { variant: "secondary", tone: "yellow", pulsing: false };
  return { variant, tone: "blue", pulsing: false };
}

// Whole class names, so that the style sheet's scan finds them.
const kToneClasses: Record<CountdownTone, string> = {
  red: "bg-red-100 text-red-800 border-red-200",
  orange: "bg-orange-100 text-orange-800 border-orange-200",
  yellow: "bg-yellow-100 text-yellow-800 border-yellow-200",
  blue: "bg-blue-100 text-blue-800 border-blue-200",
};

export interface CountdownBadgeProps {
  targetTime?: string | null;
  variant?: BadgeVariant;
  /** Applied last: a caller's colours win over the urgency colours. */
  className?: string;
}

export function CountdownBadge({ targetTime, variant = "outline", className }: CountdownBadgeProps) {
  const countdown = useCountdown(targetTime);
  if (!targetTime || countdown.display === timeTexts.none) return null;
  const look = countdownLook(countdown, variant);
  return (
    <Badge
      variant={look.variant}
      data-variant={look.variant}
      className={mergeClassNames("font-mono tabular-nums", kToneClasses[look.tone], look.pulsing && "animate-pulse", className)}
    >
      {countdown.display}
    </Badge>
  );
}
