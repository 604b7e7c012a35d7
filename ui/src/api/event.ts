// Subscribing to the shell's events through the bridge. Loaded on first use.
import type { Bridge, Unlisten } from "./bridge";

/** Registers `callback` for the event `name`; resolves with the function that removes it. */
export function listen<T>(bridge: Bridge, name: string, callback: (payload: T) => void): Promise<Unlisten> {
  return bridge.listen(name, (payload) => callback(payload as T));
}
