// The set-up's own words: step headings, form texts, toasts and failures.

export const setupTexts = {
  steps: {
    login: { title: "Sign In", description: "Sign in to configure sync for this device" },
    "select-org": { title: "Select Organization", description: "Choose which organization to sync with" },
    configuring: { title: "Configuring Sync", description: "Setting up sync configuration..." },
  },
  back: "Back",
  configuringFor: (organization: string) => `Configuring sync for ${organization}...`,

  loginFailedTitle: "Login Failed",
  email: "Email",
  emailPlaceholder: "you@example.com",
  password: "Password",
  passwordPlaceholder: "Enter your password",
  showPassword: "Show password",
  hidePassword: "Hide password",
  advanced: "Advanced",
  apiServer: "API Server",
  syncServer: "Sync Server",
  syncServerHint: "Auto-derived from API server",
  signIn: "Sign In",
  signingIn: "Signing in...",
  emailRequired: "Email is required",
  emailInvalid: "Please enter a valid email address",
  passwordRequired: "Password is required",

  noOrganizationsTitle: "No Organizations Found",
  noOrganizationsText: "Your account is not associated with any organizations.",
  selectPrompt: "Select the organization you want to sync with this device:",
  continue: "Continue",
  configuringButton: "Configuring...",

  noOrganizations: "No organizations found for this account",
  loginFailed: "Login failed",
  configurationFailed: "Configuration failed",
  encryptionNotConfigured: "Sync encryption settings are not configured",

  configurationSaved: "Sync configuration saved",
  configuredFor: (organization: string) => `Tolvd service configured for ${organization}`,
  startingServices: "Starting services...",
} as const;
