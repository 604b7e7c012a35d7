// Sidebar: the matters, the selected matter's documents, and the audit-log and settings buttons.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../api/bridge";
import type { Document, Matter } from "../api/types";
import { documentState, plural } from "../format";
import { FileIcon, GearIcon, LogIcon, Mark, RefreshIcon, TrashIcon } from "./icons";

export interface SidebarProps {
  matters: Matter[];
  selectedId: string | null;
  onSelect: (matterId: string) => void;
  onCreateMatter: (name: string) => void | Promise<void>;
  onDeleteMatter: (matterId: string) => void | Promise<void>;
  documents: Document[];
  onAddDocuments: () => void | Promise<void>;
  addingDocs: boolean;
  onDeleteDocument: (documentId: string) => void | Promise<void>;
  onReindexDocument: (documentId: string) => Promise<void>;
  onOpenSettings: () => void;
  onOpenAuditLog: () => void;
}

// At most one confirmation is open: opening one closes the other.
type Confirmation = { kind: "matter" | "document"; id: string } | null;

const sectionLabel = "text-[11px] font-bold uppercase tracking-wider text-paper/40";
const smallAction =
  "rounded-md px-2 py-0.5 text-[11px] font-bold text-gold-soft transition-colors hover:bg-paper/10 focus:outline-none focus-visible:ring-2 focus-visible:ring-gold/30 disabled:cursor-not-allowed disabled:opacity-40";
const revealOnHover =
  "shrink-0 rounded-md p-1 text-paper/40 opacity-0 transition-colors hover:bg-red-500/15 hover:text-red-300 focus:opacity-100 focus:outline-none focus-visible:ring-2 focus-visible:ring-gold/30 group-focus-within:opacity-100 group-hover:opacity-100";

export function Sidebar(props: SidebarProps) {
  const [formOpen, setFormOpen] = useState(false);
  const [draft, setDraft] = useState("");
  const [confirm, setConfirm] = useState<Confirmation>(null);
  const [reindexingId, setReindexingId] = useState<string | null>(null);
  const [reindexError, setReindexError] = useState<{ id: string; message: string } | null>(null);
  const inputRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (formOpen) inputRef.current?.focus();
  }, [formOpen]);

  const submitMatter = () => {
    const name = draft.trim();
    if (name === "") return;
    void props.onCreateMatter(name);
    setDraft("");
    setFormOpen(false);
  };

  const reindex = async (documentId: string) => {
    setReindexError(null);
    setReindexingId(documentId);
    try {
      await props.onReindexDocument(documentId);
    } catch (error) {
      setReindexError({ id: documentId, message: errorText(error) });
    } finally {
      setReindexingId(null);
    }
  };

  return (
    <aside className="flex h-full w-72 shrink-0 flex-col bg-navy-800 text-paper">
      <div className="flex items-center gap-2.5 px-5 pt-5 pb-4">
        <Mark className="h-8 w-8" />
        <span className="font-display text-2xl font-semibold">Quorvane</span>
      </div>

      <div className="flex items-center justify-between px-5 pt-2 pb-1.5">
        <span className={sectionLabel}>Matters</span>
        <button type="button" className={smallAction} onClick={() => setFormOpen((open) => !open)}>
          + New
        </button>
      </div>

      {formOpen && (
        <form
          className="px-3 pb-2"
          onSubmit={(event) => {
            event.preventDefault();
            submitMatter();
          }}
        >
          <input
            ref={inputRef}
            value={draft}
            onChange={(event) => setDraft(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Escape") setFormOpen(false);
            }}
            placeholder="New matter name…"
            aria-label="New matter name"
            className="w-full rounded-lg border border-paper/15 bg-paper/5 px-3 py-1.5 text-[13px] text-paper placeholder:text-paper/35 focus:border-gold/30 focus:ring-2 focus:ring-gold/30 focus:outline-none"
          />
        </form>
      )}

      <nav aria-label="Matters" className="min-h-0 flex-1 overflow-y-auto px-3">
        {props.matters.length === 0 && <p className="px-2 py-2 text-[12px] text-paper/50">No matters yet. Create one to begin.</p>}
        <ul className="space-y-0.5">
          {props.matters.map((matter) => {
            const selected = matter.id === props.selectedId;
            if (confirm?.kind === "matter" && confirm.id === matter.id) {
              return (
                <ConfirmBox
                  key={matter.id}
                  question={`Delete “${matter.name}”?`}
                  line="Its documents, index, and chat are removed. The audit log is kept."
                  action="Delete"
                  onConfirm={() => {
                    setConfirm(null);
                    void props.onDeleteMatter(matter.id);
                  }}
                  onCancel={() => setConfirm(null)}
                />
              );
            }
            return (
              <li
                key={matter.id}
                className={`group flex items-center rounded-lg transition-colors ${selected ? "bg-gold/15" : "hover:bg-paper/5"}`}
              >
                <button
                  type="button"
                  aria-current={selected ? "true" : undefined}
                  onClick={() => props.onSelect(matter.id)}
                  className="min-w-0 flex-1 px-2.5 py-2 text-left focus:outline-none focus-visible:ring-2 focus-visible:ring-gold/30 rounded-lg"
                >
                  <span className={`block truncate text-[13px] ${selected ? "font-bold text-gold-soft" : "text-paper/85"}`}>{matter.name}</span>
                  <span className="block text-[11px] text-paper/40">{plural(matter.documentCount, "doc")}</span>
                </button>
                <button
                  type="button"
                  aria-label={`Delete matter ${matter.name}`}
                  title="Delete matter"
                  className={`${revealOnHover} mr-1.5`}
                  onClick={() => setConfirm({ kind: "matter", id: matter.id })}
                >
                  <TrashIcon className="h-3.5 w-3.5" />
                </button>
              </li>
            );
          })}
        </ul>
      </nav>

      <div className="border-t border-paper/10 pt-3">
        <div className="flex items-center justify-between px-5 pb-1.5">
          <span className={sectionLabel}>Documents</span>
          <button type="button" className={smallAction} disabled={props.selectedId === null || props.addingDocs} onClick={() => void props.onAddDocuments()}>
            {props.addingDocs ? "Adding…" : "+ Add"}
          </button>
        </div>
        <div className="max-h-52 overflow-y-auto px-3 pb-2">
          {props.documents.length === 0 && <p className="px-2 py-2 text-[12px] text-paper/50">No documents in this matter.</p>}
          <ul className="space-y-0.5">
            {props.documents.map((doc) => {
              if (confirm?.kind === "document" && confirm.id === doc.id) {
                return (
                  <ConfirmBox
                    key={doc.id}
                    question={`Remove “${doc.name}”?`}
                    action="Remove"
                    onConfirm={() => {
                      setConfirm(null);
                      void props.onDeleteDocument(doc.id);
                    }}
                    onCancel={() => setConfirm(null)}
                  />
                );
              }
              const state = documentState(doc);
              const busy = reindexingId === doc.id;
              return (
                <li key={doc.id} className="group rounded-lg px-2 py-1.5 transition-colors hover:bg-paper/5">
                  <div className="flex items-center gap-2">
                    <FileIcon className="h-3.5 w-3.5 shrink-0 text-paper/40" />
                    <span className="min-w-0 flex-1 truncate text-[12px] text-paper/80" title={doc.name}>
                      {doc.name}
                    </span>
                    <StateDot doc={doc} />
                    <button
                      type="button"
                      aria-label={`Remove document ${doc.name}`}
                      title="Remove document"
                      className={revealOnHover}
                      onClick={() => setConfirm({ kind: "document", id: doc.id })}
                    >
                      <TrashIcon className="h-3.5 w-3.5" />
                    </button>
                  </div>
                  {state === "unindexed" && (
                    <button
                      type="button"
                      disabled={busy}
                      onClick={() => void reindex(doc.id)}
                      className="mt-1 ml-5.5 flex items-center gap-1 rounded text-[11px] text-amber-300/90 transition-colors hover:text-amber-200 disabled:opacity-70"
                    >
                      <RefreshIcon className={`h-3 w-3 ${busy ? "animate-spin" : ""}`} />
                      {busy ? "Indexing…" : "Not indexed — re-index"}
                    </button>
                  )}
                  {reindexError?.id === doc.id && <p className="mt-1 ml-5.5 text-[11px] text-red-300">{reindexError.message}</p>}
                </li>
              );
            })}
          </ul>
        </div>
      </div>

      <div className="flex gap-1 border-t border-paper/10 px-3 py-3">
        <FooterButton onClick={props.onOpenAuditLog} icon={<LogIcon />} label="Audit log" />
        <FooterButton onClick={props.onOpenSettings} icon={<GearIcon />} label="Settings" />
      </div>
    </aside>
  );
}

// A row replaced by its delete question, with the destructive button first.
function ConfirmBox(props: { question: string; line?: string; action: string; onConfirm: () => void; onCancel: () => void }) {
  return (
    <li className="rounded-lg border border-red-400/30 bg-red-500/10 p-2.5">
      <p className="break-words text-[13px] font-bold">{props.question}</p>
      {props.line && <p className="mt-0.5 text-[11px] leading-snug text-paper/60">{props.line}</p>}
      <div className="mt-2 flex gap-2">
        <button
          type="button"
          className="rounded-md bg-red-600 px-2.5 py-1 text-[12px] font-bold text-white transition-colors hover:bg-red-700"
          onClick={props.onConfirm}
        >
          {props.action}
        </button>
        <button type="button" className="rounded-md px-2.5 py-1 text-[12px] text-paper/70 transition-colors hover:bg-paper/10" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </li>
  );
}

function StateDot({ doc }: { doc: Document }) {
  const state = documentState(doc);
  if (state === "indexed") {
    return (
      <span
        className="h-2 w-2 shrink-0 rounded-full bg-verify ring-2 ring-verify/25"
        title={`Indexed · ${doc.chunkCount} passage${doc.chunkCount === 1 ? "" : "s"} searchable`}
      />
    );
  }
  if (state === "unindexed") {
    return <span className="h-2 w-2 shrink-0 rounded-full bg-amber-400" title="Not indexed — re-index to make it searchable" />;
  }
  return <span className="h-2 w-2 shrink-0 rounded-full bg-paper/25" title="Sample document — add your own files to search" />;
}

function FooterButton({ onClick, icon, label }: { onClick: () => void; icon: ReactNode; label: string }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="flex flex-1 items-center justify-center gap-1.5 rounded-lg px-2 py-2 text-[12px] text-paper/70 transition-colors hover:bg-paper/10 hover:text-paper focus:outline-none focus-visible:ring-2 focus-visible:ring-gold/30"
    >
      {icon}
      {label}
    </button>
  );
}
