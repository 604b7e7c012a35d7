// AuditLogDialog: the audit entries, newest first, with where each action ran.
import { useEffect, useState } from "react";
import { useApi } from "../api/context";
import type { AuditEntry, Matter } from "../api/types";
import { CloseButton, Modal } from "./Modal";

export const actionLabels: Record<string, string> = {
  question_answered: "Question answered",
  documents_imported: "Documents imported",
  document_reindexed: "Document re-indexed",
  document_deleted: "Document removed",
  matter_deleted: "Matter deleted",
  conversation_exported: "Conversation exported",
};

const providerNames: Record<string, string> = { anthropic: "Claude", openai: "OpenAI" };

export function DestinationBadge({ destination }: { destination: string }) {
  if (destination === "local") {
    return <span className="rounded-full bg-verify/10 px-2 py-0.5 text-[10px] font-bold text-verify">On-device</span>;
  }
  return (
    <span className="rounded-full bg-amber-100 px-2 py-0.5 text-[10px] font-bold text-amber-800">
      Cloud · {providerNames[destination] ?? "Google"}
    </span>
  );
}

export function AuditLogDialog({ open, onClose, matters }: { open: boolean; onClose: () => void; matters: Matter[] }) {
  const api = useApi();
  const [entries, setEntries] = useState<AuditEntry[] | null>(null);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setEntries(null);
    api.listAuditLog().then(
      (list) => live && setEntries(list),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [open, api]);

  const matterName = (id: string | null) => (id === null ? undefined : matters.find((m) => m.id === id)?.name) ?? "—";

  return (
    <Modal open={open} onClose={onClose} label="AI audit log" panelClassName="max-h-[85vh] max-w-2xl">
      <div className="flex items-start justify-between gap-4 border-b border-navy/10 px-6 py-4">
        <div>
          <h2 className="font-display text-2xl font-semibold">AI audit log</h2>
          <p className="text-[12px] text-navy/55">Every AI action, what it touched, and where it ran. Stored only on this device.</p>
        </div>
        <CloseButton label="Close audit log" onClick={onClose} />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-6 py-3">
        {entries === null ? (
          <p className="py-8 text-center text-[13px] text-navy/50">Loading…</p>
        ) : entries.length === 0 ? (
          <p className="py-8 text-center text-[13px] text-navy/50">No AI actions recorded yet. Ask a question or import documents and they'll appear here.</p>
        ) : (
          <ul className="divide-y divide-navy/10">
            {entries.map((entry) => (
              <li key={entry.id} className="py-3">
                <div className="flex items-center gap-2">
                  <span className="text-[13px] font-bold">{actionLabels[entry.action] ?? entry.action}</span>
                  <DestinationBadge destination={entry.destination} />
                  <span className="ml-auto shrink-0 text-[11px] text-navy/45">{new Date(entry.createdAt).toLocaleString()}</span>
                </div>
                <p className="mt-0.5 truncate text-[12px] text-navy/75" title={entry.detail}>
                  {entry.detail}
                </p>
                <p className="mt-0.5 text-[11px] text-navy/45">
                  {matterName(entry.matterId)}
                  {entry.model !== null && ` · ${entry.model}`}
                </p>
              </li>
            ))}
          </ul>
        )}
      </div>
      <div className="border-t border-navy/10 bg-paper-2 px-6 py-3 text-[11px] text-navy/50">
        Append-only record kept for your professional-responsibility file (ABA Formal Op. 512).
      </div>
    </Modal>
  );
}
