// The sign-in form of the set-up. It keeps its own fields and loses them
// when it leaves the screen; the two server fields belong to the flow.
import { ChevronDown, ChevronRight, Eye, EyeOff, Loader2 } from "lucide-react";
import { useState, type FormEvent } from "react";

import { defaultApiServer } from "../../config/settings";
import { Alert, AlertDescription, AlertTitle } from "../ui/alert";
import { Button } from "../ui/button";
import { Input } from "../ui/input";
import { Label } from "../ui/label";
import { deriveSyncServerUrl } from "./deriveSyncServerUrl";
import { setupTexts } from "./texts";

export interface LoginFormProps {
  /** Called with the trimmed e-mail address and the password as typed. */
  onSubmit: (email: string, password: string) => Promise<void>;
  isLoading: boolean;
  error: string | null;
  apiServer: string;
  syncServer: string;
  onApiServerChange: (apiServer: string) => void;
  onSyncServerChange: (syncServer: string) => void;
  /** Gives up the sign-in under way; offered while it runs. */
  onCancel?: () => void;
}

interface FieldErrors {
  email?: string;
  password?: string;
}

// The text as typed, so a blank before or after the address is refused.
const kEmailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function checkLoginFields(email: string, password: string): FieldErrors {
  const errors: FieldErrors = {};
  if (email.trim() === "") errors.email = setupTexts.emailRequired;
  else if (!kEmailPattern.test(email)) errors.email = setupTexts.emailInvalid;
  if (password === "") errors.password = setupTexts.passwordRequired;
  return errors;
}

function Required() {
  return <span className="text-red-500">*</span>;
}

function FieldError({ id, text }: { id: string; text?: string }) {
  return text ? (
    <p id={id} className="text-sm text-red-600">
      {text}
    </p>
  ) : null;
}

export function LoginForm({
  onSubmit,
  isLoading,
  error,
  apiServer,
  syncServer,
  onApiServerChange,
  onSyncServerChange,
  onCancel,
}: LoginFormProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [fieldErrors, setFieldErrors] = useState<FieldErrors>({});

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const errors = checkLoginFields(email, password);
    setFieldErrors(errors);
    if (errors.email || errors.password) return;
    await onSubmit(email.trim(), password);
  };

  const Chevron = advancedOpen ? ChevronDown : ChevronRight;
  return (
    // noValidate: the checks above give the words; the browser's would stop the submit first.
    <form className="space-y-4" onSubmit={submit} noValidate>
      {error && (
        <Alert variant="destructive" className="border-red-200 bg-red-50">
          <AlertTitle className="font-semibold text-red-800">{setupTexts.loginFailedTitle}</AlertTitle>
          <AlertDescription className="text-red-700">{error}</AlertDescription>
        </Alert>
      )}

      <div className="space-y-2">
        <Label htmlFor="email">
          {setupTexts.email} <Required />
        </Label>
        {/* A text field: an e-mail field hands its value over with the blanks around it stripped. */}
        <Input
          id="email"
          type="text"
          inputMode="email"
          autoComplete="email"
          placeholder={setupTexts.emailPlaceholder}
          autoFocus
          value={email}
          disabled={isLoading}
          aria-invalid={fieldErrors.email !== undefined}
          aria-describedby={fieldErrors.email ? "email-error" : undefined}
          onChange={(event) => {
            setEmail(event.target.value);
            setFieldErrors((held) => ({ ...held, email: undefined }));
          }}
        />
        <FieldError id="email-error" text={fieldErrors.email} />
      </div>

      <div className="space-y-2">
        <Label htmlFor="password">
          {setupTexts.password} <Required />
        </Label>
        <div className="relative">
          <Input
            id="password"
            type={showPassword ? "text" : "password"}
            autoComplete="current-password"
            placeholder={setupTexts.passwordPlaceholder}
            className="pr-10"
            value={password}
            disabled={isLoading}
            aria-invalid={fieldErrors.password !== undefined}
            aria-describedby={fieldErrors.password ? "password-error" : undefined}
            onChange={(event) => {
              setPassword(event.target.value);
              setFieldErrors((held) => ({ ...held, password: undefined }));
            }}
          />
          <button
            type="button"
            className="absolute inset-y-0 right-0 flex items-center px-3 text-muted-foreground hover:text-foreground disabled:opacity-50"
            aria-label={showPassword ? setupTexts.hidePassword : setupTexts.showPassword}
            disabled={isLoading}
            onClick={() => setShowPassword((shown) => !shown)}
          >
            {showPassword ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
          </button>
        </div>
        <FieldError id="password-error" text={fieldErrors.password} />
      </div>

      <div className="space-y-3">
        <button
          type="button"
          className="flex items-center gap-1 text-sm text-muted-foreground hover:text-foreground disabled:opacity-50"
          aria-expanded={advancedOpen}
          disabled={isLoading}
          onClick={() => setAdvancedOpen((open) => !open)}
        >
          <Chevron className="size-4" />
          {setupTexts.advanced}
        </button>
        {advancedOpen && (
          <div className="ml-2 space-y-3 border-l-2 pl-4">
            <div className="space-y-2">
              <Label htmlFor="api-server">{setupTexts.apiServer}</Label>
              <Input
                id="api-server"
                type="url"
                placeholder={defaultApiServer}
                value={apiServer}
                disabled={isLoading}
                onChange={(event) => onApiServerChange(event.target.value)}
              />
            </div>
            <div className="space-y-2">
              <Label htmlFor="sync-server">{setupTexts.syncServer}</Label>
              <Input
                id="sync-server"
                type="url"
                placeholder={deriveSyncServerUrl(defaultApiServer)}
                value={syncServer}
                disabled={isLoading}
                onChange={(event) => onSyncServerChange(event.target.value)}
              />
              <p className="text-xs text-muted-foreground">{setupTexts.syncServerHint}</p>
            </div>
          </div>
        )}
      </div>

      <Button type="submit" className="w-full" disabled={isLoading}>
        {isLoading ? (
          <>
            <Loader2 className="animate-spin" />
            {setupTexts.signingIn}
          </>
        ) : (
          setupTexts.signIn
        )}
      </Button>
      {isLoading && onCancel && (
        <Button type="button" variant="outline" className="w-full" onClick={onCancel}>
          {setupTexts.cancelSignIn}
        </Button>
      )}
    </form>
  );
}
