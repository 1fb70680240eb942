// How to open a static site: by the engine host's LAN address or by localhost.
import { mergeClassNames } from "../../lib/utils";
import { Isolated } from "../Isolated";
import { Button } from "../ui/button";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../ui/alert-dialog";
import { accessTexts as texts } from "./texts";

export type AccessRoute = "localhost" | "network";

export interface AccessDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  label: string;
  lanIp: string;
  port: number;
  /** Hands the address on to the system browser; a rejection is left to the page's handler of unhandled rejections. */
  openUrl: (url: string) => Promise<void>;
  /** After the address was handed on. */
  onOpened: (route: AccessRoute) => void;
}

function AddressBox({ heading, address, note, className }: { heading: string; address: string; note: string; className: string }) {
  return (
    <div className={mergeClassNames("rounded-md border p-3", className)}>
      <div className="text-sm font-medium">{heading}</div>
      <code className="mt-1 block rounded bg-white/70 px-2 py-1 font-mono text-sm">{address}</code>
      <div className="mt-1 text-xs text-muted-foreground">{note}</div>
    </div>
  );
}

/** The engine falls back to a loopback address when it finds no LAN address: nothing else can reach that. */
export function isLoopbackAddress(address: string): boolean {
  const host = address.replace(/^\[(.*)\]$/, "$1").toLowerCase();
  return host === "localhost" || host === "::1" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

export function AccessDialog({ open, onOpenChange, label, lanIp, port, openUrl, onOpened }: AccessDialogProps) {
  const network = texts.networkAddress(lanIp, port);
  const local = texts.localAddress(port);
  // Localhost closes only once the address is handed on, so a failure leaves
  // the dialog open; the network button closes at once, as an action does.
  const openLocal = () =>
    void openUrl(local).then(() => {
      onOpenChange(false);
      onOpened("localhost");
    });
  const openNetwork = () => void openUrl(network).then(() => onOpened("network"));
  const offersNetwork = !isLoopbackAddress(lanIp);
  return (
    <AlertDialog open={open} onOpenChange={onOpenChange}>
      <AlertDialogContent className="sm:max-w-md">
        <AlertDialogHeader>
          <AlertDialogTitle>
            <Isolated sentence={texts.title} value={label} />
          </AlertDialogTitle>
          <AlertDialogDescription>{texts.description}</AlertDialogDescription>
        </AlertDialogHeader>
        {offersNetwork && (
          <AddressBox heading={texts.networkHeading} address={network} note={texts.networkNote} className="border-blue-200 bg-blue-50" />
        )}
        <AddressBox heading={texts.localHeading} address={local} note={texts.localNote} className="border-gray-200 bg-gray-50" />
        {offersNetwork && (
          <div className="flex items-start gap-2 text-xs text-muted-foreground">
            <span>{texts.hintMark}</span>
            <span>{texts.hint}</span>
          </div>
        )}
        <AlertDialogFooter>
          <AlertDialogCancel>{texts.cancel}</AlertDialogCancel>
          <Button variant="outline" onClick={openLocal}>
            {texts.openLocal}
          </Button>
          {offersNetwork && <AlertDialogAction onClick={openNetwork}>{texts.openNetwork}</AlertDialogAction>}
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
