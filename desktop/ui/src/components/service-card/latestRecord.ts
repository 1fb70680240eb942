// A card draws from a steady copy of its record that a moved health check
// leaves as it was; the few parts that show those times (the countdown to
// the next check, the raw record) read the latest one from here, so a poll
// that moves a check redraws only them, and only while they show. The card
// hands down a box that stays the same object: a new record in a context
// would make each poll search the card's whole tree for its readers.
import { createContext, useContext, useRef, useSyncExternalStore } from "react";

import type { ServiceInstance } from "../../api/types";
import { differsOnlyInHealthTimes } from "../../lib/serviceReading";

export interface RecordBox {
  get(): ServiceInstance;
  set(record: ServiceInstance): void;
  subscribe(listener: () => void): () => void;
}

export function recordBox(initial: ServiceInstance): RecordBox {
  let record = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => record,
    set(next) {
      if (next === record) return;
      record = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

export const LatestRecord = createContext<RecordBox | null>(null);

const unsubscribed = () => () => {};

/** The record as the last poll gave it; `shown` outside a card. */
export function useLatestRecord(shown: ServiceInstance): ServiceInstance {
  const box = useContext(LatestRecord);
  return useSyncExternalStore(box ? box.subscribe : unsubscribed, box ? box.get : () => shown);
}

/** The record held while new ones differ from it in no more than health times. */
export function useSteadyRecord(service: ServiceInstance): ServiceInstance {
  const held = useRef(service);
  if (held.current !== service && !differsOnlyInHealthTimes(held.current, service)) held.current = service;
  return held.current;
}
