// A service's terminal colour as the dark panel shows it: the normal red,
// blue or black of the palette are barely legible on gray 900, so a colour
// below 4.5:1 against the panel is mixed with white until it reaches that.

type Rgb = [number, number, number];

// Gray 900, the panel's background.
const kPanel: Rgb = [17, 24, 39];
const kMinimumContrast = 4.5;

function luminance([r, g, b]: Rgb): number {
  const channel = (value: number) => {
    const c = value / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

const contrast = (a: Rgb, b: Rgb) => {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
};

const kKnown = new Map<string, string>();

/** An "rgb(r, g, b)" text, lightened where it would be hard to read on the panel; anything else as given. */
export function legibleOnPanel(colour: string): string {
  const known = kKnown.get(colour);
  if (known !== undefined) return known;
  const match = /^rgb\((\d+), (\d+), (\d+)\)$/.exec(colour);
  let shown = colour;
  if (match) {
    const rgb = match.slice(1, 4).map(Number) as Rgb;
    let mixed = rgb;
    // Just above the floor: the browser rounds the channels it is given.
    for (let step = 1; step <= 20 && contrast(mixed, kPanel) < kMinimumContrast + 0.05; step++) {
      mixed = rgb.map((c) => Math.round(c + ((255 - c) * step) / 20)) as Rgb;
    }
    shown = `rgb(${mixed[0]}, ${mixed[1]}, ${mixed[2]})`;
  }
  kKnown.set(colour, shown);
  return shown;
}
