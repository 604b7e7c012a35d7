import { describe, expect, it } from "vitest";
import { PreviewStore } from "../src/api/preview";
import type { EngineSetupProgress, ModelPullProgress } from "../src/api/types";

const quick = () => new PreviewStore({ askMs: 0, reindexMs: 0, progressMs: 0 });

describe("PreviewStore", () => {
  it("starts with the demo matters, documents, welcome message, audit entry and default settings", async () => {
    const store = quick();
    const matters = await store.listMatters();
    expect(matters.map((m) => [m.name, m.documentCount])).toEqual([
      ["Estate of R. Vellan", 0],
      ["Acme — Series A", 0],
      ["Tallard v. Meridian", 3],
    ]);
    const docs = await store.listDocuments(matters[2].id);
    expect(docs.map((d) => [d.name, d.chunkCount, d.path])).toEqual([
      ["MSA.pdf", 12, "/Users/you/Matters/Tallard/MSA.pdf"],
      ["Complaint.pdf", 8, "/Users/you/Matters/Tallard/Complaint.pdf"],
      ["Exhibits.docx", 0, "/Users/you/Matters/Tallard/Exhibits.docx"],
    ]);
    const [welcome] = await store.listMessages(matters[2].id);
    expect(welcome.role).toBe("assistant");
    expect(welcome.content).toMatch(/^Welcome to Quorvane\./);
    const [entry] = await store.listAuditLog();
    expect([entry.action, entry.detail]).toEqual(["documents_imported", "3 file(s): MSA.pdf, Complaint.pdf, Exhibits.docx"]);
    const settings = await store.getSettings();
    expect([settings.cloudEnabled, settings.hasClaudeKey, settings.hasLogo, settings.genModel]).toEqual([false, false, false, "qwen3:8b"]);
    expect(await store.getEngineStatus()).toBe("needsDownload");
  });

  it("answers with canned texts and citations", async () => {
    const store = quick();
    const [estate, acme, tallard] = await store.listMatters();
    const empty = await store.ask(estate.id, "Anything?", false);
    expect(empty.assistant.content).toBe("This matter has no documents yet. Add some with “Add documents,” then ask again.");
    expect(empty.assistant.citations).toEqual([]);

    const cap = await store.ask(tallard.id, "What are the CARVE-outs?", true);
    expect(cap.assistant.citations.map((c) => c.docName)).toEqual(["MSA.pdf", "MSA.pdf"]);
    expect(cap.assistant.content.endsWith(" [Answered via opt-in cloud model.]")).toBe(true);
    // Another matter's question about the cap still cites the demo agreement.
    await store.addDocuments(acme.id);
    const elsewhere = await store.ask(acme.id, "Is liability capped?", false);
    expect(elsewhere.assistant.citations.map((c) => [c.docId, c.docName])).toEqual(cap.assistant.citations.map((c) => [c.docId, "MSA.pdf"]));
    const generic = await store.ask(tallard.id, "Who signed?", false);
    expect(generic.assistant.content).toContain("3 documents");
    expect(generic.assistant.citations).toHaveLength(1);

    const view = await store.getDocumentView(cap.assistant.citations[0].docId, cap.assistant.citations[0].snippet);
    expect(view.fullText!.slice(view.matchOffset!, view.matchOffset! + view.matchLen!)).toBe(
      cap.assistant.citations[0].snippet.replace(/…$/, ""),
    );
  });

  it("adds, re-indexes and deletes documents with their audit entries", async () => {
    const store = quick();
    const [, acme] = await store.listMatters();
    const [added] = await store.addDocuments(acme.id);
    expect([added.name, added.chunkCount]).toEqual(["Document-1.pdf", 6]);
    expect((await store.addDocuments(acme.id))[0].name).toBe("Document-2.pdf");
    const exhibits = (await store.listDocuments((await store.listMatters())[2].id))[2];
    expect((await store.reindexDocument(exhibits.id)).chunkCount).toBe(7);
    await store.deleteDocument(added.id);
    await store.deleteMatter(acme.id);
    const actions = (await store.listAuditLog()).map((e) => [e.action, e.detail]);
    expect(actions.slice(0, 5)).toEqual([
      ["matter_deleted", "Acme — Series A"],
      ["document_deleted", "Document-1.pdf"],
      ["document_reindexed", "Exhibits.docx (7 passage(s))"],
      ["documents_imported", "1 file(s): Document-2.pdf"],
      ["documents_imported", "1 file(s): Document-1.pdf"],
    ]);
  });

  it("simulates the setup with 12 payloads per download", async () => {
    const store = quick();
    const engine: EngineSetupProgress[] = [];
    const models: ModelPullProgress[] = [];
    store.onEngineProgress((p) => engine.push(p));
    store.onModelPullProgress((p) => models.push(p));
    await store.runEngineSetup();
    await store.pullRequiredModels();
    expect(engine).toHaveLength(12);
    expect(engine[10]).toEqual({ stage: "downloading", downloaded: 118_000_000, total: 118_000_000 });
    expect(engine[11].stage).toBe("starting");
    expect(models.filter((m) => m.model === "nomic-embed-text")).toHaveLength(12);
    expect(models.slice(12).every((m) => m.model === "qwen3:8b" && m.total === 5_200_000_000)).toBe(true);
    expect(models[23]).toMatchObject({ status: "success", completed: 5_200_000_000 });
    expect(await store.getEngineStatus()).toBe("alreadyRunning");
  });

  it("saves settings as the native side does: trimmed, known providers, keys with hints", async () => {
    const store = quick();
    const base = await store.getSettings();
    const saved = await store.saveSettings({ ...base, ollamaUrl: " http://h:1 ", cloudProvider: "OpenAI", claudeApiKey: "  sk-ant-wxyz " });
    expect([saved.ollamaUrl, saved.cloudProvider, saved.hasClaudeKey, saved.claudeKeyHint]).toEqual(["http://h:1", "anthropic", true, "…wxyz"]);
    const removed = await store.saveSettings({ ...saved, claudeApiKey: "" });
    expect([removed.hasClaudeKey, removed.claudeKeyHint]).toEqual([false, ""]);
  });
});
