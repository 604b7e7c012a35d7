// The shell's native file dialogs, reached through the bridge's invoke. Loaded on first use.
import type { Bridge } from "./bridge";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** Shows the open dialog; resolves with the chosen paths (a list even for one file), or null when cancelled. */
export async function openFiles(
  bridge: Bridge,
  options: { multiple: boolean; filters: DialogFilter[] },
): Promise<string[] | null> {
  const answer = await bridge.invoke("dialog.open", { multiple: options.multiple, filters: options.filters });
  if (answer === null || answer === undefined) return null;
  const paths = (Array.isArray(answer) ? answer : [answer]).filter((p): p is string => typeof p === "string");
  return paths.length > 0 ? paths : null;
}

/** Shows the save dialog; resolves with the chosen path, or null when cancelled. */
export async function saveFile(
  bridge: Bridge,
  options: { defaultName: string; filters: DialogFilter[] },
): Promise<string | null> {
  const answer = await bridge.invoke("dialog.save", { defaultName: options.defaultName, filters: options.filters });
  return typeof answer === "string" && answer !== "" ? answer : null;
}
