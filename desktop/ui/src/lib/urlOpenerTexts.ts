// The URL opener's command and texts, apart from the opener, which picks its
// kind from the page as it loads.

/** The shell opener plug-in's command; the application's capability allows it. */
export const kOpenUrlCommand = "plugin:opener|open_url";

export const urlOpenerTexts = {
  failed: (url: string) => `Failed to open URL: ${url}`,
  blocked: (url: string) => `Failed to open URL: ${url}. Pop-up blocker may have prevented opening.`,
  shellOpenerFailed: (url: string) => `Opening ${url} with the shell's opener failed:`,
} as const;
