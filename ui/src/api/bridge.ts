// The shell's bridge object: present on `window` inside the application, absent in a plain
// browser. The contract is written down in ui/README.md.

export type Unlisten = () => void;

export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Promise<Unlisten>;
}

export const BRIDGE_GLOBAL = "__QUORVANE__";

/** The bridge object when the shell has installed one, else null. */
export function findBridge(scope: object = globalThis): Bridge | null {
  const candidate = (scope as Record<string, unknown>)[BRIDGE_GLOBAL] as Partial<Bridge> | undefined;
  if (candidate && typeof candidate.invoke === "function" && typeof candidate.listen === "function") {
    return candidate as Bridge;
  }
  return null;
}

/** The text of a rejected command: the bridge rejects with a string; an Error carries it as message. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}
