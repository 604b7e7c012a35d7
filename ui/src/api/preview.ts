// PreviewStore: the page's stand-in for the native side when it runs in a plain browser (design
// work, the end-to-end tests). Everything lives in memory and is gone on reload; results have the
// same shapes as the commands' and arrive as copies, as they would over the bridge.
import type { BackendApi } from "./backend";
import type { Unlisten } from "./bridge";
import type {
  AskResult,
  AuditEntry,
  Citation,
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

export interface PreviewTiming {
  /** Pause before an answer arrives. */
  askMs: number;
  /** Duration of a re-index. */
  reindexMs: number;
  /** Gap between two simulated progress payloads. */
  progressMs: number;
}

const DEFAULT_TIMING: PreviewTiming = { askMs: 900, reindexMs: 600, progressMs: 120 };

const WELCOME =
  "Welcome to Quorvane. Add documents to this matter, then ask me anything about them in plain English. Every answer I give will cite the exact source passage.";
const NO_DOCUMENTS_ANSWER = "This matter has no documents yet. Add some with “Add documents,” then ask again.";
const CLOUD_SUFFIX = " [Answered via opt-in cloud model.]";
const NOTE_NO_FILE = "The original file isn't available for this document — showing the indexed passages instead.";
const NOTE_FILE_MISSING = "The original file could not be found on disk — showing the indexed passages instead.";
const NOTE_CHANGED = "This document may have changed since it was indexed — showing current content without a highlight.";

const PROGRESS_STEPS = 12;
const ENGINE_BYTES = 118_000_000;
const PREVIEW_MODELS: ReadonlyArray<[string, number]> = [
  ["nomic-embed-text", 274_000_000],
  ["qwen3:8b", 5_200_000_000],
];

// The demo agreement: the full text the preview's document view shows for MSA.pdf.
const MSA_TEXT = [
  "MASTER SERVICES AGREEMENT",
  "This Master Services Agreement is made between Tallard Logistics LLC (“Customer”) and Meridian Systems, Inc. (“Provider”).",
  "1. Services. Provider shall perform the services described in each Statement of Work in a professional and workmanlike manner.",
  "8. Indemnification. Provider shall defend, indemnify and hold harmless Customer from any third-party claim arising from Provider’s breach of this Agreement or its negligence.",
  "9.2 Limitation of Liability. Except for the Excluded Claims, each party’s aggregate liability arising out of this Agreement shall not exceed the fees paid in the twelve (12) months preceding the claim.",
  "9.3 Excluded Claims. The cap in Section 9.2 does not apply to breaches of confidentiality, gross negligence or wilful misconduct, or Provider’s indemnification obligations for intellectual-property infringement.",
  "12. Governing Law. This Agreement is governed by the laws of the State of Delaware.",
].join("\n\n");

const CAP_SNIPPET =
  "9.2 Limitation of Liability. Except for the Excluded Claims, each party’s aggregate liability arising out of this Agreement shall not exceed the fees paid…";
const CARVE_SNIPPET =
  "9.3 Excluded Claims. The cap in Section 9.2 does not apply to breaches of confidentiality, gross negligence or wilful misconduct…";

function timestamp(date = new Date()): string {
  return date.toISOString().replace("Z", "+00:00");
}

function newId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function copy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

function keyHint(key: string): string {
  const chars = Array.from(key);
  return chars.length > 3 ? `…${chars.slice(-4).join("")}` : "";
}

export class PreviewStore implements BackendApi {
  private matters: Matter[] = [];
  private documents: Document[] = [];
  private messages: ConversationMessage[] = [];
  private audit: AuditEntry[] = [];
  private settings: SettingsView;
  private keys: Record<"claude" | "openai" | "google", string> = { claude: "", openai: "", google: "" };
  private engineReady = false;
  // The demo agreement that the canned answer about caps and carve-outs always cites.
  private demoMsaId = "";
  private engineListeners = new Set<(payload: EngineSetupProgress) => void>();
  private modelListeners = new Set<(payload: ModelPullProgress) => void>();
  private timing: PreviewTiming;
  private clock: number;

  constructor(timing: Partial<PreviewTiming> = {}) {
    this.timing = { ...DEFAULT_TIMING, ...timing };
    this.clock = Date.now() - 60 * 60 * 1000;
    this.settings = {
      ollamaUrl: "http://127.0.0.1:11434",
      genModel: "qwen3:8b",
      embedModel: "nomic-embed-text",
      cloudEnabled: false,
      cloudProvider: "anthropic",
      claudeModel: "claude-opus-4-8",
      openaiModel: "gpt-5",
      googleModel: "gemini-2.5-pro",
      hasClaudeKey: false,
      claudeKeyHint: "",
      hasOpenaiKey: false,
      openaiKeyHint: "",
      hasGoogleKey: false,
      googleKeyHint: "",
      hasLogo: false,
      logoFilename: null,
      logoResetAt: null,
    };
    const tallard = this.addMatter("Tallard v. Meridian");
    const folder = "/Users/you/Matters/Tallard/";
    for (const [name, chunks] of [
      ["MSA.pdf", 12],
      ["Complaint.pdf", 8],
      ["Exhibits.docx", 0],
    ] as const) {
      const doc = this.insertDocument(tallard.id, name, folder + name, chunks);
      if (name === "MSA.pdf") this.demoMsaId = doc.id;
    }
    this.insertMessage(tallard.id, "assistant", WELCOME, []);
    this.insertAudit(tallard.id, "documents_imported", "local", "nomic-embed-text", "3 file(s): MSA.pdf, Complaint.pdf, Exhibits.docx");
    this.addMatter("Acme — Series A");
    this.addMatter("Estate of R. Vellan");
  }

  // Stamps strictly increase, so ordering by stamp is ordering by writing, as in the database.
  private stamp(): string {
    this.clock = Math.max(this.clock + 1, Date.now());
    return timestamp(new Date(this.clock));
  }

  private addMatter(name: string): Matter {
    const matter: Matter = { id: newId(), name, createdAt: this.stamp(), documentCount: 0 };
    this.matters.push(matter);
    return matter;
  }

  private insertDocument(matterId: string, name: string, path: string | null, chunkCount: number): Document {
    const doc: Document = { id: newId(), matterId, name, path, addedAt: this.stamp(), chunkCount };
    this.documents.push(doc);
    return doc;
  }

  private insertMessage(matterId: string, role: string, content: string, citations: Citation[]): ConversationMessage {
    const message: ConversationMessage = { id: newId(), matterId, role, content, citations, createdAt: this.stamp() };
    this.messages.push(message);
    return message;
  }

  private insertAudit(matterId: string | null, action: string, destination: string, model: string | null, detail: string) {
    this.audit.push({ id: newId(), matterId, action, destination, model, detail, createdAt: this.stamp() });
  }

  private withCount(matter: Matter): Matter {
    return { ...matter, documentCount: this.documents.filter((d) => d.matterId === matter.id).length };
  }

  async listMatters(): Promise<Matter[]> {
    return copy([...this.matters].reverse().map((m) => this.withCount(m)));
  }

  async createMatter(name: string): Promise<Matter> {
    return copy(this.addMatter(name));
  }

  async listDocuments(matterId: string): Promise<Document[]> {
    return copy(this.documents.filter((d) => d.matterId === matterId));
  }

  async addDocuments(matterId: string): Promise<Document[]> {
    const number = this.documents.filter((d) => d.matterId === matterId).length + 1;
    const name = `Document-${number}.pdf`;
    const doc = this.insertDocument(matterId, name, `/Users/you/Documents/${name}`, 6);
    this.insertAudit(matterId, "documents_imported", "local", this.settings.embedModel, `1 file(s): ${name}`);
    return copy([doc]);
  }

  async reindexDocument(documentId: string): Promise<Document> {
    await sleep(this.timing.reindexMs);
    const doc = this.documents.find((d) => d.id === documentId);
    if (!doc) throw "That document no longer exists.";
    doc.chunkCount = 7;
    this.insertAudit(doc.matterId, "document_reindexed", "local", this.settings.embedModel, `${doc.name} (7 passage(s))`);
    return copy(doc);
  }

  async deleteDocument(documentId: string): Promise<void> {
    const doc = this.documents.find((d) => d.id === documentId);
    if (!doc) return;
    this.documents = this.documents.filter((d) => d.id !== documentId);
    this.insertAudit(doc.matterId, "document_deleted", "local", null, doc.name);
  }

  async deleteMatter(matterId: string): Promise<void> {
    const matter = this.matters.find((m) => m.id === matterId);
    this.matters = this.matters.filter((m) => m.id !== matterId);
    this.documents = this.documents.filter((d) => d.matterId !== matterId);
    this.messages = this.messages.filter((m) => m.matterId !== matterId);
    this.insertAudit(null, "matter_deleted", "local", null, matter ? matter.name : matterId);
  }

  async listMessages(matterId: string): Promise<ConversationMessage[]> {
    return copy(this.messages.filter((m) => m.matterId === matterId));
  }

  async ask(matterId: string, question: string, useCloud: boolean): Promise<AskResult> {
    const user = this.insertMessage(matterId, "user", question, []);
    await sleep(this.timing.askMs);
    const docs = this.documents.filter((d) => d.matterId === matterId);
    let content: string;
    let citations: Citation[] = [];
    if (docs.length === 0) {
      content = NO_DOCUMENTS_ANSWER;
    } else {
      // The fixed answer quotes the demo agreement, so its sources are always "MSA.pdf": the
      // matter's own copy when it has one, else the demo document (gone once deleted).
      const msaId = docs.find((d) => d.name === "MSA.pdf")?.id ?? this.demoMsaId;
      if (/indemnif|cap|carve/i.test(question)) {
        content =
          "Each party’s liability under the MSA is capped at the fees paid in the twelve months before the claim (§ 9.2).\n\n" +
          "The cap does not reach the Excluded Claims of § 9.3: breaches of confidentiality, gross negligence or wilful misconduct, and Provider’s IP-infringement indemnity. Those remain uncapped.";
        citations = [
          { docId: msaId, docName: "MSA.pdf", locator: "excerpt 5", snippet: CAP_SNIPPET },
          { docId: msaId, docName: "MSA.pdf", locator: "excerpt 6", snippet: CARVE_SNIPPET },
        ];
      } else {
        const first = docs[0];
        content =
          `I searched the ${docs.length} document${docs.length === 1 ? "" : "s"} of this matter. ` +
          "The closest passage is quoted below; ask about a specific clause, party or date for a more precise answer.";
        citations = [{ docId: first.id, docName: first.name, locator: "excerpt 1", snippet: this.passageText(first, 1) }];
      }
      const model = useCloud ? this.cloudModel() : this.settings.genModel;
      const destination = useCloud ? this.settings.cloudProvider : "local";
      this.insertAudit(matterId, "question_answered", destination, model, question);
    }
    if (useCloud) content += CLOUD_SUFFIX;
    const assistant = this.insertMessage(matterId, "assistant", content, citations);
    return copy({ user, assistant });
  }

  private cloudModel(): string {
    const s = this.settings;
    if (s.cloudProvider === "anthropic") return s.claudeModel;
    if (s.cloudProvider === "openai") return s.openaiModel;
    return s.googleModel;
  }

  private passageText(doc: Document, ordinal: number): string {
    return `${doc.name}, passage ${ordinal}. Preview text standing in for the document’s indexed content; in the application this is the passage as extracted from the file.`;
  }

  async exportMatterPdf(matterId: string, name: string): Promise<boolean> {
    this.insertAudit(matterId, "conversation_exported", "local", null, name);
    return true;
  }

  async pickLogo(): Promise<SettingsView | null> {
    Object.assign(this.settings, { hasLogo: true, logoFilename: "firm-logo.png", logoResetAt: null });
    return copy(this.settings);
  }

  async resetLogo(): Promise<SettingsView> {
    Object.assign(this.settings, { hasLogo: false, logoFilename: null, logoResetAt: timestamp() });
    return copy(this.settings);
  }

  async getDocumentView(documentId: string, snippet?: string | null): Promise<DocumentView> {
    const doc = this.documents.find((d) => d.id === documentId);
    if (!doc) throw "That document no longer exists.";
    if (doc.name === "MSA.pdf") {
      // The demo text keeps single blanks inside its paragraphs, so a normalised snippet is
      // found in it as it stands; offsets are the page's own UTF-16 string indices.
      const search = snippet == null ? null : snippet.replace(/…+$/, "").trim().split(/\s+/).filter(Boolean).join(" ");
      const at = search ? MSA_TEXT.indexOf(search) : -1;
      return {
        mode: "full",
        fullText: MSA_TEXT,
        chunks: null,
        matchOffset: at >= 0 ? at : null,
        matchLen: at >= 0 ? search!.length : null,
        note: search !== null && at < 0 ? NOTE_CHANGED : null,
      };
    }
    const chunks = Array.from({ length: doc.chunkCount }, (_, i) => ({ ordinal: i + 1, text: this.passageText(doc, i + 1) }));
    return {
      mode: "chunks",
      fullText: null,
      chunks,
      matchOffset: null,
      matchLen: null,
      note: doc.path ? NOTE_FILE_MISSING : NOTE_NO_FILE,
    };
  }

  async getSettings(): Promise<SettingsView> {
    return copy(this.settings);
  }

  async saveSettings(input: SaveSettingsInput): Promise<SettingsView> {
    const providers = ["anthropic", "openai", "google"];
    Object.assign(this.settings, {
      ollamaUrl: input.ollamaUrl.trim(),
      genModel: input.genModel.trim(),
      embedModel: input.embedModel.trim(),
      cloudEnabled: input.cloudEnabled,
      cloudProvider: providers.includes(input.cloudProvider) ? input.cloudProvider : "anthropic",
      claudeModel: input.claudeModel.trim(),
      openaiModel: input.openaiModel.trim(),
      googleModel: input.googleModel.trim(),
    });
    const apply = (slot: "claude" | "openai" | "google", value: string | undefined) => {
      if (value === undefined) return;
      this.keys[slot] = value === "" ? "" : value.trim();
    };
    apply("claude", input.claudeApiKey);
    apply("openai", input.openaiApiKey);
    apply("google", input.googleApiKey);
    Object.assign(this.settings, {
      hasClaudeKey: this.keys.claude !== "",
      claudeKeyHint: keyHint(this.keys.claude),
      hasOpenaiKey: this.keys.openai !== "",
      openaiKeyHint: keyHint(this.keys.openai),
      hasGoogleKey: this.keys.google !== "",
      googleKeyHint: keyHint(this.keys.google),
    });
    return copy(this.settings);
  }

  async testOllama(): Promise<TestResult> {
    return { ok: true, detail: `Preview: no server is contacted. Models: ${this.settings.genModel} + ${this.settings.embedModel}.` };
  }

  async testCloud(provider: string, apiKey?: string | null): Promise<TestResult> {
    const slot = provider === "anthropic" ? "claude" : provider === "openai" ? "openai" : "google";
    const key = apiKey?.trim() || this.keys[slot];
    if (!key) return { ok: false, detail: "No API key saved yet." };
    return { ok: true, detail: "Preview: the key was not sent anywhere." };
  }

  async listAuditLog(limit?: number | null): Promise<AuditEntry[]> {
    const n = limit == null ? 200 : Math.min(1000, Math.max(1, limit));
    return copy([...this.audit].reverse().slice(0, n));
  }

  async getEngineStatus(): Promise<EngineStatus> {
    return this.engineReady ? "alreadyRunning" : "needsDownload";
  }

  async runEngineSetup(): Promise<void> {
    for (let i = 1; i <= PROGRESS_STEPS; i++) {
      await sleep(this.timing.progressMs);
      const payload: EngineSetupProgress =
        i < PROGRESS_STEPS
          ? { stage: "downloading", downloaded: Math.round((ENGINE_BYTES * i) / (PROGRESS_STEPS - 1)), total: ENGINE_BYTES }
          : { stage: "starting", downloaded: 0, total: 1 };
      this.engineListeners.forEach((listener) => listener({ ...payload }));
    }
    this.engineReady = true;
  }

  async pullRequiredModels(): Promise<void> {
    for (const [model, total] of PREVIEW_MODELS) {
      for (let i = 1; i <= PROGRESS_STEPS; i++) {
        await sleep(this.timing.progressMs);
        const done = i === PROGRESS_STEPS;
        const payload: ModelPullProgress = {
          model,
          status: done ? "success" : "pulling",
          completed: Math.round((total * i) / PROGRESS_STEPS),
          total,
        };
        this.modelListeners.forEach((listener) => listener({ ...payload }));
      }
    }
  }

  onEngineProgress(callback: (payload: EngineSetupProgress) => void): Unlisten {
    this.engineListeners.add(callback);
    return () => this.engineListeners.delete(callback);
  }

  onModelPullProgress(callback: (payload: ModelPullProgress) => void): Unlisten {
    this.modelListeners.add(callback);
    return () => this.modelListeners.delete(callback);
  }
}
