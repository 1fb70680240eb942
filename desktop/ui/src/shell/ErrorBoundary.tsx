// Replaces a page that crashed while rendering with a recovery screen.
// "Try Again" renders the children again; "Reload App" starts the whole
// interface again, the gate included.
import { AlertTriangle, RefreshCw } from "lucide-react";
import { Component, type ErrorInfo, type ReactNode } from "react";

import { Button } from "../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../components/ui/card";

export const errorBoundaryTexts = {
  logLine: "Error caught by boundary:",
  title: "Application Error",
  explanation: "Something went wrong and the application crashed. This is usually temporary.",
  details: "Error Details",
  tryAgain: "Try Again",
  reloadApp: "Reload App",
} as const;

interface ErrorBoundaryState {
  hasError: boolean;
  error?: Error;
  errorInfo?: ErrorInfo;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, ErrorBoundaryState> {
  state: ErrorBoundaryState = { hasError: false };

  static getDerivedStateFromError(error: Error): Partial<ErrorBoundaryState> {
    return { hasError: true, error };
  }

  componentDidCatch(error: Error, errorInfo: ErrorInfo): void {
    console.error(errorBoundaryTexts.logLine, error, errorInfo);
    this.setState({ error, errorInfo });
  }

  handleReset = (): void => {
    this.setState({ hasError: false, error: undefined, errorInfo: undefined });
  };

  handleReload = (): void => {
    window.location.reload();
  };

  render(): ReactNode {
    if (!this.state.hasError) return this.props.children;
    const { error } = this.state;
    return (
      <div className="flex min-h-screen items-center justify-center p-4">
        <Card className="w-full max-w-md">
          <CardHeader>
            <CardTitle className="flex items-center gap-2 text-red-600">
              <AlertTriangle className="size-5" />
              {errorBoundaryTexts.title}
            </CardTitle>
          </CardHeader>
          <CardContent className="space-y-4">
            <p className="text-sm text-gray-600">{errorBoundaryTexts.explanation}</p>
            {error && (
              <details className="text-xs">
                <summary className="cursor-pointer font-medium">{errorBoundaryTexts.details}</summary>
                <pre className="mt-2 whitespace-pre-wrap break-words rounded bg-gray-100 p-2">{error.message}</pre>
              </details>
            )}
            <div className="flex gap-2">
              <Button variant="outline" size="sm" onClick={this.handleReset}>
                {errorBoundaryTexts.tryAgain}
              </Button>
              <Button size="sm" onClick={this.handleReload}>
                <RefreshCw className="size-4" />
                {errorBoundaryTexts.reloadApp}
              </Button>
            </div>
          </CardContent>
        </Card>
      </div>
    );
  }
}
