// AppRoot: loads the start-up data, holds the shared view state and chooses between the
// spinner, the engine setup screen and the main layout.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useApi } from "../api/context";
import { errorText } from "../api/bridge";
import type { Citation, ConversationMessage, Document, Matter, SettingsView } from "../api/types";
import { Sidebar } from "./Sidebar";
import { ChatPane } from "./ChatPane";
import { SettingsDialog } from "./SettingsDialog";
import { AuditLogDialog } from "./AuditLogDialog";
import { DocumentViewer } from "./DocumentViewer";
import { EngineSetupScreen } from "./EngineSetupScreen";

type ShownStatus = "checking" | "alreadyRunning" | "started" | "needsDownload";

/** Whether the chosen provider may answer: cloud switched on and that provider's key saved. */
export function isCloudAllowed(settings: SettingsView | null): boolean {
  if (!settings || !settings.cloudEnabled) return false;
  if (settings.cloudProvider === "anthropic") return settings.hasClaudeKey;
  if (settings.cloudProvider === "openai") return settings.hasOpenaiKey;
  return settings.hasGoogleKey;
}

export function AppRoot() {
  const api = useApi();
  const [matters, setMatters] = useState<Matter[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [documents, setDocuments] = useState<Document[]>([]);
  const [messages, setMessages] = useState<ConversationMessage[]>([]);
  const [asking, setAsking] = useState(false);
  const [addingDocs, setAddingDocs] = useState(false);
  const [useCloud, setUseCloud] = useState(false);
  const [currentSettings, setCurrentSettings] = useState<SettingsView | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [auditOpen, setAuditOpen] = useState(false);
  const [viewerCitation, setViewerCitation] = useState<Citation | null>(null);
  const [engineStatus, setEngineStatus] = useState<ShownStatus>("checking");
  // Failures the flows give no place of their own (start-up, import, export).
  const [notice, setNotice] = useState<string | null>(null);

  const selectedIdRef = useRef(selectedId);
  selectedIdRef.current = selectedId;
  const mattersRef = useRef(matters);
  mattersRef.current = matters;

  const selectedMatter = useMemo(() => matters.find((m) => m.id === selectedId) ?? null, [matters, selectedId]);
  const cloudAllowed = isCloudAllowed(currentSettings);

  useEffect(() => {
    let live = true;
    Promise.allSettled([api.listMatters(), api.getSettings(), api.getEngineStatus()]).then(([list, settings, status]) => {
      if (!live) return;
      const failures: string[] = [];
      if (list.status === "fulfilled") {
        setMatters(list.value);
        if (list.value.length > 0) setSelectedId((current) => current ?? list.value[0].id);
      } else failures.push(errorText(list.reason));
      if (settings.status === "fulfilled") setCurrentSettings(settings.value);
      else failures.push(errorText(settings.reason));
      // Without an answer about the engine the main layout still serves cloud use and browsing.
      if (status.status === "fulfilled") setEngineStatus(status.value);
      else {
        failures.push(errorText(status.reason));
        setEngineStatus("started");
      }
      if (failures.length > 0) setNotice(failures.join(" · "));
    });
    return () => {
      live = false;
    };
  }, [api]);

  // Load the selected matter's lists; results for a selection that has changed since are dropped.
  useEffect(() => {
    if (selectedId === null) {
      setDocuments([]);
      setMessages([]);
      return;
    }
    let current = true;
    Promise.all([api.listDocuments(selectedId), api.listMessages(selectedId)]).then(
      ([docs, msgs]) => {
        if (!current) return;
        setDocuments(docs);
        setMessages(msgs);
      },
      (error) => {
        if (!current) return;
        // The lists on show belong to the previous selection: never leave them under this one.
        setDocuments([]);
        setMessages([]);
        setNotice(errorText(error));
      },
    );
    return () => {
      current = false;
    };
  }, [api, selectedId]);

  useEffect(() => {
    if (!cloudAllowed) setUseCloud(false);
  }, [cloudAllowed]);

  const createMatter = useCallback(
    async (name: string) => {
      try {
        const matter = await api.createMatter(name);
        setMatters((list) => [matter, ...list]);
        setSelectedId(matter.id);
      } catch (error) {
        setNotice(errorText(error));
      }
    },
    [api],
  );

  const addDocuments = useCallback(async () => {
    const matterId = selectedIdRef.current;
    if (matterId === null) return;
    setAddingDocs(true);
    try {
      const added = await api.addDocuments(matterId);
      if (added.length > 0) {
        if (selectedIdRef.current === matterId) setDocuments((list) => [...list, ...added]);
        setMatters((list) => list.map((m) => (m.id === matterId ? { ...m, documentCount: m.documentCount + added.length } : m)));
      }
    } catch (error) {
      setNotice(errorText(error));
    } finally {
      setAddingDocs(false);
    }
  }, [api]);

  const deleteMatter = useCallback(
    async (matterId: string) => {
      try {
        await api.deleteMatter(matterId);
      } catch (error) {
        setNotice(errorText(error));
        return;
      }
      const rest = mattersRef.current.filter((m) => m.id !== matterId);
      setMatters((list) => list.filter((m) => m.id !== matterId));
      if (selectedIdRef.current === matterId) setSelectedId(rest.length > 0 ? rest[0].id : null);
    },
    [api],
  );

  const deleteDocument = useCallback(
    async (documentId: string) => {
      const matterId = selectedIdRef.current;
      try {
        await api.deleteDocument(documentId);
      } catch (error) {
        setNotice(errorText(error));
        return;
      }
      setDocuments((list) => list.filter((d) => d.id !== documentId));
      setMatters((list) => list.map((m) => (m.id === matterId ? { ...m, documentCount: Math.max(0, m.documentCount - 1) } : m)));
    },
    [api],
  );

  const reindexDocument = useCallback(
    async (documentId: string) => {
      const updated = await api.reindexDocument(documentId);
      setDocuments((list) => list.map((d) => (d.id === documentId ? updated : d)));
    },
    [api],
  );

  const exportPdf = useCallback(async () => {
    if (!selectedMatter) return;
    try {
      await api.exportMatterPdf(selectedMatter.id, selectedMatter.name);
    } catch (error) {
      setNotice(errorText(error));
    }
  }, [api, selectedMatter]);

  const ask = useCallback(
    async (question: string) => {
      const matterId = selectedIdRef.current;
      if (matterId === null) return;
      setAsking(true);
      const tempId = `tmp-${Date.now()}`;
      const optimistic: ConversationMessage = {
        id: tempId,
        matterId,
        role: "user",
        content: question,
        citations: [],
        createdAt: new Date().toISOString(),
      };
      setMessages((list) => [...list, optimistic]);
      try {
        const reply = await api.ask(matterId, question, useCloud);
        if (selectedIdRef.current === matterId) {
          // A reload of the list meanwhile may already hold the stored question.
          const stored = new Set([tempId, reply.user.id, reply.assistant.id]);
          setMessages((list) => [...list.filter((m) => !stored.has(m.id)), reply.user, reply.assistant]);
        }
      } catch (error) {
        if (selectedIdRef.current === matterId) {
          const failure: ConversationMessage = {
            id: `err-${Date.now()}`,
            matterId,
            role: "assistant",
            content: `Something went wrong: ${errorText(error)}`,
            citations: [],
            createdAt: new Date().toISOString(),
          };
          setMessages((list) => [...list, failure]);
        }
      } finally {
        setAsking(false);
      }
    },
    [api, useCloud],
  );

  const toggleCloud = useCallback(
    (next: boolean) => {
      if (next && !cloudAllowed) {
        setSettingsOpen(true);
        return;
      }
      setUseCloud(next);
    },
    [cloudAllowed],
  );

  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  const closeAudit = useCallback(() => setAuditOpen(false), []);
  const closeViewer = useCallback(() => setViewerCitation(null), []);

  if (engineStatus === "checking") {
    return (
      <div className="flex h-full items-center justify-center" role="status" aria-label="Loading">
        <div className="h-8 w-8 animate-spin rounded-full border-2 border-navy/15 border-t-gold" />
      </div>
    );
  }

  if (engineStatus === "needsDownload") {
    return (
      <EngineSetupScreen
        onComplete={() => setEngineStatus("started")}
        onSkip={() => {
          setEngineStatus("started");
          setSettingsOpen(true);
        }}
      />
    );
  }

  return (
    <div className="flex h-full">
      <Sidebar
        matters={matters}
        selectedId={selectedId}
        onSelect={setSelectedId}
        onCreateMatter={createMatter}
        onDeleteMatter={deleteMatter}
        documents={documents}
        onAddDocuments={addDocuments}
        addingDocs={addingDocs}
        onDeleteDocument={deleteDocument}
        onReindexDocument={reindexDocument}
        onOpenSettings={() => setSettingsOpen(true)}
        onOpenAuditLog={() => setAuditOpen(true)}
      />
      <ChatPane
        matter={selectedMatter}
        messages={messages}
        onSend={ask}
        asking={asking}
        useCloud={useCloud}
        onToggleCloud={toggleCloud}
        onCitationClick={setViewerCitation}
        onExportPdf={exportPdf}
      />
      <SettingsDialog open={settingsOpen} onClose={closeSettings} onSaved={setCurrentSettings} onLoadFailed={setNotice} />
      <AuditLogDialog open={auditOpen} onClose={closeAudit} matters={matters} />
      <DocumentViewer open={viewerCitation !== null} onClose={closeViewer} citation={viewerCitation} />
      {notice !== null && (
        <div role="alert" className="fixed bottom-4 left-1/2 z-40 flex max-w-xl -translate-x-1/2 items-start gap-3 rounded-xl border border-red-200 bg-red-50 px-4 py-3 text-[13px] text-red-800 shadow-sm">
          <span className="min-w-0 flex-1 break-words">{notice}</span>
          <button type="button" className="text-red-700/70 hover:text-red-900" aria-label="Dismiss" onClick={() => setNotice(null)}>
            ×
          </button>
        </div>
      )}
    </div>
  );
}
