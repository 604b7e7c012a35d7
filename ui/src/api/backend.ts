// BackendApi: the one layer through which the views reach the native side. With the shell's
// bridge present every method is a command call; without it (a plain browser) the in-memory
// PreviewStore answers instead.
import { findBridge, type Bridge, type Unlisten } from "./bridge";
import type { DialogFilter } from "./dialog";
import { PreviewStore } from "./preview";
import type {
  AskResult,
  AuditEntry,
  ConversationMessage,
  Document,
  DocumentView,
  EngineSetupProgress,
  EngineStatus,
  Matter,
  ModelPullProgress,
  SaveSettingsInput,
  SettingsView,
  TestResult,
} from "./types";
import { exportFileName } from "../format";

export interface BackendApi {
  listMatters(): Promise<Matter[]>;
  createMatter(name: string): Promise<Matter>;
  listDocuments(matterId: string): Promise<Document[]>;
  /** Lets the user pick files, then imports them; [] when the dialog is cancelled. */
  addDocuments(matterId: string): Promise<Document[]>;
  reindexDocument(documentId: string): Promise<Document>;
  deleteDocument(documentId: string): Promise<void>;
  deleteMatter(matterId: string): Promise<void>;
  listMessages(matterId: string): Promise<ConversationMessage[]>;
  ask(matterId: string, question: string, useCloud: boolean): Promise<AskResult>;
  /** Asks where to save, then exports; false when the dialog is cancelled. */
  exportMatterPdf(matterId: string, name: string): Promise<boolean>;
  /** Lets the user pick an image, then stores it as the logo; null when cancelled. */
  pickLogo(): Promise<SettingsView | null>;
  resetLogo(): Promise<SettingsView>;
  getDocumentView(documentId: string, snippet?: string | null): Promise<DocumentView>;
  getSettings(): Promise<SettingsView>;
  saveSettings(input: SaveSettingsInput): Promise<SettingsView>;
  testOllama(): Promise<TestResult>;
  testCloud(provider: string, apiKey?: string | null): Promise<TestResult>;
  listAuditLog(limit?: number | null): Promise<AuditEntry[]>;
  getEngineStatus(): Promise<EngineStatus>;
  runEngineSetup(): Promise<void>;
  pullRequiredModels(): Promise<void>;
  /** Subscribes; the returned function removes the subscription (also when called before it is registered). */
  onEngineProgress(callback: (payload: EngineSetupProgress) => void): Unlisten;
  onModelPullProgress(callback: (payload: ModelPullProgress) => void): Unlisten;
}

export const DOCUMENT_FILTERS: DialogFilter[] = [{ name: "Documents", extensions: ["pdf", "docx", "doc", "txt", "md"] }];
export const LOGO_FILTERS: DialogFilter[] = [{ name: "Image", extensions: ["png", "jpg", "jpeg"] }];
export const PDF_FILTERS: DialogFilter[] = [{ name: "PDF", extensions: ["pdf"] }];

// The event registration resolves later; an unsubscribe that comes first still takes effect,
// and no callback runs after it.
function subscribe<T>(bridge: Bridge, name: string, callback: (payload: T) => void): Unlisten {
  let cancelled = false;
  let unlisten: Unlisten | null = null;
  import("./event")
    .then(({ listen }) => listen<T>(bridge, name, (payload) => !cancelled && callback(payload)))
    .then((remove) => (cancelled ? remove() : (unlisten = remove)))
    .catch(() => undefined);
  return () => {
    cancelled = true;
    unlisten?.();
    unlisten = null;
  };
}

/** The bridge-backed API; rejections carry the command's error text unchanged. */
export function bridgeBackend(bridge: Bridge): BackendApi {
  const call = <T>(command: string, args: Record<string, unknown> = {}) => bridge.invoke(command, args) as Promise<T>;
  const dialogs = () => import("./dialog");
  return {
    listMatters: () => call("list_matters"),
    createMatter: (name) => call("create_matter", { name }),
    listDocuments: (matterId) => call("list_documents", { matterId }),
    async addDocuments(matterId) {
      const { openFiles } = await dialogs();
      const paths = await openFiles(bridge, { multiple: true, filters: DOCUMENT_FILTERS });
      if (paths === null) return [];
      return call("import_documents", { matterId, paths });
    },
    reindexDocument: (documentId) => call("reindex_document", { documentId }),
    deleteDocument: (documentId) => call("delete_document", { documentId }),
    deleteMatter: (matterId) => call("delete_matter", { matterId }),
    listMessages: (matterId) => call("list_messages", { matterId }),
    ask: (matterId, question, useCloud) => call("ask", { matterId, question, useCloud }),
    async exportMatterPdf(matterId, name) {
      const { saveFile } = await dialogs();
      const destPath = await saveFile(bridge, { defaultName: exportFileName(name), filters: PDF_FILTERS });
      if (destPath === null) return false;
      await call("export_matter_pdf", { matterId, destPath });
      return true;
    },
    async pickLogo() {
      const { openFiles } = await dialogs();
      const paths = await openFiles(bridge, { multiple: false, filters: LOGO_FILTERS });
      if (paths === null) return null;
      return call("set_logo", { path: paths[0] });
    },
    resetLogo: () => call("reset_logo"),
    getDocumentView: (documentId, snippet) => call("get_document_view", { documentId, snippet: snippet ?? null }),
    getSettings: () => call("get_settings"),
    saveSettings: (input) => call("save_settings", { input }),
    testOllama: () => call("test_ollama"),
    testCloud: (provider, apiKey) => call("test_cloud", { provider, apiKey: apiKey ?? null }),
    listAuditLog: (limit) => call("list_audit_log", { limit: limit ?? null }),
    getEngineStatus: () => call("get_engine_status"),
    runEngineSetup: () => call<null>("run_engine_setup").then(() => undefined),
    pullRequiredModels: () => call<null>("pull_required_models").then(() => undefined),
    onEngineProgress: (callback) => subscribe(bridge, "engine-setup-progress", callback),
    onModelPullProgress: (callback) => subscribe(bridge, "model-pull-progress", callback),
  };
}

/** Decides once: the shell's bridge when it is on the page, else a fresh preview store. */
export function createBackendApi(scope: object = globalThis): BackendApi {
  const bridge = findBridge(scope);
  return bridge ? bridgeBackend(bridge) : new PreviewStore();
}
