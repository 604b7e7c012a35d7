// DocumentViewer: the document behind a cited source, with the cited passage marked.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useApi } from "../api/context";
import { errorText } from "../api/bridge";
import type { Citation, DocumentView } from "../api/types";
import { normalizeSnippet } from "../format";
import { CloseButton, Modal } from "./Modal";

/** fullText cut around the match; offsets are UTF-16 code units, i.e. the page's own string indices. */
export function splitAtMatch(text: string, offset: number | null, length: number | null): [string, string, string] | null {
  if (offset === null || length === null) return null;
  const start = Math.min(Math.max(0, offset), text.length);
  const end = Math.min(start + Math.max(0, length), text.length);
  return [text.slice(0, start), text.slice(start, end), text.slice(end)];
}

export function DocumentViewer({ open, onClose, citation }: { open: boolean; onClose: () => void; citation: Citation | null }) {
  const api = useApi();
  // What arrived, with the citation it answers: a result for another citation is never shown,
  // not even for the one frame before a new request starts.
  const [loaded, setLoaded] = useState<{ citation: Citation; view: DocumentView | null; error: string | null } | null>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const markRef = useRef<HTMLElement>(null);

  useEffect(() => {
    setLoaded(null);
    if (!open || !citation) return;
    let live = true;
    api.getDocumentView(citation.docId, citation.snippet).then(
      (result) => live && setLoaded({ citation, view: result, error: null }),
      (failure) => live && setLoaded({ citation, view: null, error: errorText(failure) }),
    );
    return () => {
      live = false;
    };
  }, [open, citation, api]);
  const current = loaded !== null && loaded.citation === citation ? loaded : null;
  const view = current?.view ?? null;
  const error = current?.error ?? null;

  // Bring the marked passage to the vertical centre of the body once it is shown.
  useLayoutEffect(() => {
    const body = bodyRef.current;
    const mark = markRef.current;
    if (!body || !mark) return;
    body.scrollTop = Math.max(0, mark.offsetTop - body.clientHeight / 2 + mark.offsetHeight / 2);
  }, [view]);

  if (!citation) return null;
  const wanted = normalizeSnippet(citation.snippet);

  let content;
  if (error !== null) {
    content = <p className="py-10 text-center text-[13px] text-red-700">{error}</p>;
  } else if (view === null) {
    content = <p className="py-10 text-center text-[13px] text-navy/50">Loading…</p>;
  } else if (view.mode === "full" && view.fullText !== null) {
    const parts = splitAtMatch(view.fullText, view.matchOffset, view.matchLen);
    content = (
      <div className="whitespace-pre-wrap text-[14px] leading-relaxed text-navy/90">
        {parts ? (
          <>
            {parts[0]}
            <mark ref={markRef} className="rounded-sm bg-gold/30 px-0.5 text-navy">
              {parts[1]}
            </mark>
            {parts[2]}
          </>
        ) : (
          view.fullText
        )}
      </div>
    );
  } else {
    content = (
      <div className="space-y-3">
        {(view.chunks ?? []).map((chunk) => {
          const hit = wanted !== "" && normalizeSnippet(chunk.text).includes(wanted);
          return (
            <p
              key={chunk.ordinal}
              data-highlighted={hit || undefined}
              className={`whitespace-pre-wrap rounded-lg px-3 py-2 text-[13.5px] leading-relaxed ${hit ? "bg-gold/15 ring-1 ring-gold/40" : "bg-white"}`}
            >
              {chunk.text}
            </p>
          );
        })}
      </div>
    );
  }

  return (
    <Modal open={open} onClose={onClose} label={`Source document: ${citation.docName}`} panelClassName="max-h-[85vh] max-w-2xl">
      <div className="flex items-start justify-between gap-4 border-b border-navy/10 px-6 py-4">
        <div className="min-w-0">
          <h2 className="truncate font-display text-2xl font-semibold">{citation.docName}</h2>
          <p className="text-[12px] text-navy/55">{citation.locator}</p>
        </div>
        <CloseButton label="Close document viewer" onClick={onClose} />
      </div>
      {view?.note && <div className="border-b border-amber-200 bg-amber-50 px-6 py-2 text-[12px] text-amber-900">{view.note}</div>}
      <div ref={bodyRef} className="relative min-h-0 flex-1 overflow-y-auto px-6 py-5">
        {content}
      </div>
    </Modal>
  );
}
