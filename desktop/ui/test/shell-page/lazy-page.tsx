// A page module of the shell test page, fetched on intent or on entry.
import { kLazyPageText } from "./texts";

export function component() {
  return <p>{kLazyPageText}</p>;
}
