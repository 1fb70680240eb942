// The theme as the utility classes see it: the colours are custom properties
// of the style sheet (src/index.css) holding bare hue-saturation-lightness
// triples, so that a class can add an opacity ("bg-primary/90").
import { join } from "node:path";

import type { Config } from "tailwindcss";
import animate from "tailwindcss-animate";

function themeColour(name: string): string {
  return `hsl(var(--${name}) / <alpha-value>)`;
}

function withForeground(name: string): { DEFAULT: string; foreground: string } {
  return { DEFAULT: themeColour(name), foreground: themeColour(`${name}-foreground`) };
}

/** The classes are collected from the start page and the sources, plus extraContent (the test pages). */
export function tailwindConfig(uiDir: string, extraContent: string[] = []): Config {
  return {
    content: [join(uiDir, "index.html"), join(uiDir, "src/**/*.{ts,tsx}"), ...extraContent],
    // The theme's layout class and its two endless animations (spinners, overdue
    // countdowns), there before any page uses them.
    safelist: ["container", "animate-spin", "animate-pulse"],
    // The dark set applies only inside an element of class "dark", which nothing sets.
    darkMode: "class",
    theme: {
      screens: { sm: "640px", md: "768px", lg: "1024px" },
      container: { center: true, padding: "2rem", screens: { "2xl": "1400px" } },
      extend: {
        colors: {
          border: themeColour("border"),
          input: themeColour("input"),
          ring: themeColour("ring"),
          background: themeColour("background"),
          foreground: themeColour("foreground"),
          card: withForeground("card"),
          popover: withForeground("popover"),
          primary: withForeground("primary"),
          secondary: withForeground("secondary"),
          muted: withForeground("muted"),
          accent: withForeground("accent"),
          destructive: withForeground("destructive"),
        },
        borderRadius: {
          lg: "var(--radius)",
          md: "calc(var(--radius) - 2px)",
          sm: "calc(var(--radius) - 4px)",
          xl: ".75rem",
        },
      },
    },
    // enter and exit, 150 ms unless a duration class says otherwise.
    plugins: [animate],
  };
}
