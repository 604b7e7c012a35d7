// The records exactly as the native commands send them (camelCase JSON, null for absent values).

export interface Matter {
  id: string;
  name: string;
  createdAt: string;
  documentCount: number;
}

export interface Document {
  id: string;
  matterId: string;
  name: string;
  path: string | null;
  addedAt: string;
  chunkCount: number;
}

export interface Citation {
  docId: string;
  docName: string;
  locator: string;
  snippet: string;
}

export interface ConversationMessage {
  id: string;
  matterId: string;
  role: "user" | "assistant" | string;
  content: string;
  citations: Citation[];
  createdAt: string;
}

export interface AuditEntry {
  id: string;
  matterId: string | null;
  action: string;
  destination: string;
  model: string | null;
  detail: string;
  createdAt: string;
}

export interface ViewChunk {
  ordinal: number;
  text: string;
}

export interface DocumentView {
  mode: "full" | "chunks";
  fullText: string | null;
  chunks: ViewChunk[] | null;
  matchOffset: number | null;
  matchLen: number | null;
  note: string | null;
}

export interface SettingsView {
  ollamaUrl: string;
  genModel: string;
  embedModel: string;
  cloudEnabled: boolean;
  cloudProvider: string;
  claudeModel: string;
  openaiModel: string;
  googleModel: string;
  hasClaudeKey: boolean;
  claudeKeyHint: string;
  hasOpenaiKey: boolean;
  openaiKeyHint: string;
  hasGoogleKey: boolean;
  googleKeyHint: string;
  hasLogo: boolean;
  logoFilename: string | null;
  logoResetAt: string | null;
}

/** What save_settings takes; a key member left out keeps the saved key, "" removes it. */
export type SaveSettingsInput = Pick<
  SettingsView,
  "ollamaUrl" | "genModel" | "embedModel" | "cloudEnabled" | "cloudProvider" | "claudeModel" | "openaiModel" | "googleModel"
> & {
  claudeApiKey?: string;
  openaiApiKey?: string;
  googleApiKey?: string;
};

export interface AskResult {
  user: ConversationMessage;
  assistant: ConversationMessage;
}

export interface TestResult {
  ok: boolean;
  detail: string;
}

export type EngineStatus = "alreadyRunning" | "started" | "needsDownload";

export interface EngineSetupProgress {
  stage: string;
  downloaded: number;
  total: number;
}

export interface ModelPullProgress {
  model: string;
  status: string;
  completed: number;
  total: number;
}
