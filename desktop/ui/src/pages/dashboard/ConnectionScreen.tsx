// The screen while the engine is being reached, cannot be reached, or is
// reached but holds nothing to show yet (the initialising form). It counts
// down the store's retry delay on its own, a fresh one-second timer a step.
import { CircleAlert, Clock, RefreshCw, Settings } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";

import { Button } from "../../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../components/ui/card";
import { mergeClassNames } from "../../lib/utils";
import { autoInitialisationMessages, connectionTexts as texts } from "./dashboardTexts";

export interface ConnectionScreenProps {
  onRetry: () => void;
  retryCount?: number;
  maxRetries: number;
  nextRetryIn?: number;
  error?: string | null;
  isInitializing?: boolean;
  /** The initialising form after the default manifest failed: the failure's reason (may be empty). */
  initialisationFailure?: string | null;
  /** Opens the settings page, where another manifest URL can be set. */
  onSettings?: () => void;
  /** When the engine last answered, once it stopped (ms since the epoch): the page says since when. */
  staleSince?: number | null;
  /** The engine answered before: the connection was lost rather than not yet made. */
  wasConnected?: boolean;
}

function StaleLine({ since }: { since: number | null }) {
  if (since === null) return null;
  return <p className="text-sm font-medium text-gray-700">{texts.staleSince(new Date(since).toLocaleTimeString())}</p>;
}

const kStepMs = 1_000;

function useSecondsLeft(nextRetryIn: number): number {
  const [left, setLeft] = useState(nextRetryIn);
  useEffect(() => setLeft(nextRetryIn), [nextRetryIn]);
  useEffect(() => {
    if (left <= 0) return;
    // From the value this step was set for, not the latest one: the store counts the same seconds
    // down, and its change may land first; counting from it would drop a second.
    const timer = setTimeout(() => setLeft(left - 1), kStepMs);
    return () => clearTimeout(timer);
  }, [left]);
  return left;
}

function Frame({ children }: { children: ReactNode }) {
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50 p-4">
      <Card className="w-full max-w-md text-center">{children}</Card>
    </div>
  );
}

// The red header of a screen that reports a failure.
function FailureHeader({ title, titleClassName, description }: { title: string; titleClassName: string; description: string }) {
  return (
    <CardHeader className="items-center text-center">
      <div className="mx-auto mb-2 flex size-16 items-center justify-center rounded-full bg-red-100">
        <CircleAlert className="size-8 text-red-600" />
      </div>
      <CardTitle role="heading" aria-level={1} className={titleClassName}>
        {title}
      </CardTitle>
      <CardDescription>{description}</CardDescription>
    </CardHeader>
  );
}

export function ConnectionScreen({
  onRetry,
  retryCount = 0,
  maxRetries,
  nextRetryIn = 0,
  error = null,
  isInitializing = false,
  initialisationFailure = null,
  onSettings,
  staleSince = null,
  wasConnected = false,
}: ConnectionScreenProps) {
  const left = useSecondsLeft(nextRetryIn);
  const counting = left > 0;
  const reconnecting = !isInitializing && wasConnected;

  // A failed first set-up waits for the user: no spinner, the reason, and the way to another manifest URL.
  if (isInitializing && initialisationFailure !== null) {
    return (
      <Frame>
        <FailureHeader
          title={texts.initializationFailedTitle}
          titleClassName="text-2xl font-bold text-gray-900"
          description={autoInitialisationMessages.failed}
        />
        <CardContent className="flex flex-col gap-4">
          {initialisationFailure !== "" && (
            <div className="rounded-md bg-gray-100 p-3 text-left text-sm">
              <p className="font-medium">{texts.errorDetails}</p>
              <p className="break-words [unicode-bidi:isolate]">{initialisationFailure}</p>
            </div>
          )}
          <div className="flex gap-2">
            <Button variant="outline" className="flex-1" onClick={onRetry}>
              <RefreshCw data-testid="retry-icon" />
              {texts.retryNow}
            </Button>
            {onSettings && (
              <Button className="flex-1" onClick={onSettings}>
                <Settings />
                {texts.openSettings}
              </Button>
            )}
          </div>
        </CardContent>
      </Frame>
    );
  }

  if (retryCount >= maxRetries) {
    return (
      <Frame>
        <FailureHeader
          title={texts.unavailableTitle}
          titleClassName="text-xl font-bold text-red-800"
          description={texts.unavailableDescription}
        />
        <CardContent className="flex flex-col gap-4">
          <StaleLine since={staleSince} />
          {error && (
            <div className="rounded-md bg-gray-100 p-3 text-sm">
              <p className="font-medium">{texts.errorDetails}</p>
              <p>{error}</p>
            </div>
          )}
          <div className="text-sm text-gray-600">
            <p>{texts.pleaseCheck}</p>
            <ul className="mt-1 text-left">
              {texts.checks.map((check) => (
                <li key={check}>{check}</li>
              ))}
            </ul>
          </div>
          <Button className="w-full" onClick={onRetry}>
            <RefreshCw />
            {texts.tryAgain}
          </Button>
        </CardContent>
      </Frame>
    );
  }

  return (
    <Frame>
      <CardHeader className="items-center text-center">
        <div className="mx-auto mb-2 flex size-16 items-center justify-center rounded-full bg-blue-100">
          <RefreshCw data-testid="connection-spinner" className="size-8 animate-spin text-blue-600" />
        </div>
        <CardTitle role="heading" aria-level={1} className="text-2xl font-bold text-gray-900">
          {isInitializing ? texts.initializingTitle : reconnecting ? texts.reconnectingTitle : texts.startingTitle}
        </CardTitle>
        <CardDescription>
          {isInitializing ? texts.initializingDescription : reconnecting ? texts.reconnectingDescription : texts.connectingDescription}
        </CardDescription>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        <StaleLine since={staleSince} />
        {retryCount > 0 && <p className="text-sm text-gray-500">{texts.attempt(retryCount, maxRetries)}</p>}
        {counting ? (
          <p className="flex items-center justify-center gap-2 text-sm text-gray-600">
            <Clock className="size-4" />
            {texts.retryingIn(left)}
          </p>
        ) : (
          <p className="text-sm text-gray-600">{isInitializing ? texts.firstTime : texts.pleaseWait}</p>
        )}
        {error && retryCount > 0 && <div className="rounded-md bg-gray-100 p-2 text-xs">{texts.lastError(error)}</div>}
        <Button variant="outline" className="w-full" disabled={counting} onClick={onRetry}>
          <RefreshCw data-testid="retry-icon" className={mergeClassNames(counting && "animate-spin")} />
          {counting ? texts.retrying : texts.retryNow}
        </Button>
      </CardContent>
    </Frame>
  );
}
