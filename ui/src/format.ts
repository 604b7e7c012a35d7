// Small pure helpers shared by the views.
import type { Document } from "./api/types";

/** Decimal megabytes, or gigabytes from 1000 MB on: "0 MB", "850 MB", "1.7 GB". */
export function formatBytes(n: number): string {
  if (!(n > 0)) return "0 MB";
  const mb = n / 1_000_000;
  if (mb >= 1000) return `${(mb / 1000).toFixed(1)} GB`;
  return `${Math.round(mb)} MB`;
}

// Unicode White_Space, the same set the native side folds when it builds a document view.
const WHITE_SPACE_RUN = /[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/;

/** One trailing "…" dropped, trimmed, runs of white space folded to one blank. */
export function normalizeSnippet(text: string): string {
  const cut = text.endsWith("…") ? text.slice(0, -1) : text;
  return cut
    .split(WHITE_SPACE_RUN)
    .filter((piece) => piece !== "")
    .join(" ");
}

/** The file name proposed when a matter's conversation is exported. */
export function exportFileName(matterName: string): string {
  const base = matterName.replace(/[^A-Za-z0-9_-]+/g, "_");
  return `${base === "" ? "matter" : base}.pdf`;
}

export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

export type DocumentState = "indexed" | "unindexed" | "sample";

export function documentState(doc: Document): DocumentState {
  if (doc.chunkCount > 0) return "indexed";
  if (doc.path !== null && doc.path !== "") return "unindexed";
  return "sample";
}
