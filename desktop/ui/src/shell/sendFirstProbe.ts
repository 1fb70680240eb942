// Imported first by the entry: the gate's first probe goes out before the
// rest of the bundle is evaluated, and is answered while it is.
import { sendFirstProbe } from "./useServiceReady";

sendFirstProbe();
