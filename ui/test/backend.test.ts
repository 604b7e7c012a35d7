import { describe, expect, it, vi } from "vitest";
import { bridgeBackend, createBackendApi } from "../src/api/backend";
import type { Bridge } from "../src/api/bridge";
import { PreviewStore } from "../src/api/preview";

// A bridge that records every invoke and answers from a table (functions get the args).
function fakeBridge(answers: Record<string, unknown> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let registration: Promise<void> = Promise.resolve();
  const bridge: Bridge & { emit: (name: string, payload: unknown) => void; delayRegistration: (p: Promise<void>) => void } = {
    invoke: vi.fn(async (command: string, args: Record<string, unknown>) => {
      calls.push([command, args]);
      const answer = answers[command];
      if (answer instanceof Error) throw answer.message;
      return typeof answer === "function" ? answer(args) : (answer ?? null);
    }),
    listen: vi.fn(async (name: string, callback: (payload: unknown) => void) => {
      await registration;
      const set = listeners.get(name) ?? new Set();
      set.add(callback);
      listeners.set(name, set);
      return () => set.delete(callback);
    }),
    emit: (name, payload) => listeners.get(name)?.forEach((cb) => cb(payload)),
    delayRegistration: (p) => (registration = p),
  };
  return { bridge, calls };
}

describe("BackendApi over the bridge", () => {
  it("sends absent optional arguments as null and given ones as they are", async () => {
    const { bridge, calls } = fakeBridge();
    const api = bridgeBackend(bridge);
    await api.getDocumentView("d1");
    await api.getDocumentView("d1", "some text…");
    await api.testCloud("openai");
    await api.testCloud("openai", "sk-1");
    await api.listAuditLog();
    await api.listAuditLog(50);
    await api.listMatters();
    await api.ask("m1", "Why?", true);
    expect(calls).toEqual([
      ["get_document_view", { documentId: "d1", snippet: null }],
      ["get_document_view", { documentId: "d1", snippet: "some text…" }],
      ["test_cloud", { provider: "openai", apiKey: null }],
      ["test_cloud", { provider: "openai", apiKey: "sk-1" }],
      ["list_audit_log", { limit: null }],
      ["list_audit_log", { limit: 50 }],
      ["list_matters", {}],
      ["ask", { matterId: "m1", question: "Why?", useCloud: true }],
    ]);
  });

  it("passes a command's error text to the caller unchanged", async () => {
    const { bridge } = fakeBridge({ reindex_document: new Error("That document no longer exists.") });
    await expect(bridgeBackend(bridge).reindexDocument("gone")).rejects.toBe("That document no longer exists.");
  });

  describe("addDocuments", () => {
    const filters = [{ name: "Documents", extensions: ["pdf", "docx", "doc", "txt", "md"] }];

    it("imports what the open dialog returns; a single path goes as a list of one", async () => {
      const { bridge, calls } = fakeBridge({ "dialog.open": "/tmp/a.pdf", import_documents: [{ id: "d" }] });
      expect(await bridgeBackend(bridge).addDocuments("m1")).toEqual([{ id: "d" }]);
      expect(calls).toEqual([
        ["dialog.open", { multiple: true, filters }],
        ["import_documents", { matterId: "m1", paths: ["/tmp/a.pdf"] }],
      ]);
    });

    it("sends several paths in their order", async () => {
      const { bridge, calls } = fakeBridge({ "dialog.open": ["/b.txt", "/a.md"], import_documents: [] });
      await bridgeBackend(bridge).addDocuments("m1");
      expect(calls[1]).toEqual(["import_documents", { matterId: "m1", paths: ["/b.txt", "/a.md"] }]);
    });

    it("sends nothing when the dialog is cancelled", async () => {
      const { bridge, calls } = fakeBridge({ "dialog.open": null });
      expect(await bridgeBackend(bridge).addDocuments("m1")).toEqual([]);
      expect(calls.map(([c]) => c)).toEqual(["dialog.open"]);
    });
  });

  it("exports through the save dialog with the sanitised default name", async () => {
    const { bridge, calls } = fakeBridge({ "dialog.save": "/home/u/out.pdf" });
    expect(await bridgeBackend(bridge).exportMatterPdf("m1", "Acme — Series A")).toBe(true);
    expect(calls).toEqual([
      ["dialog.save", { defaultName: "Acme_Series_A.pdf", filters: [{ name: "PDF", extensions: ["pdf"] }] }],
      ["export_matter_pdf", { matterId: "m1", destPath: "/home/u/out.pdf" }],
    ]);
  });

  it("reports a cancelled export as false without exporting", async () => {
    const { bridge, calls } = fakeBridge({ "dialog.save": null });
    expect(await bridgeBackend(bridge).exportMatterPdf("m1", "")).toBe(false);
    expect(calls).toEqual([["dialog.save", { defaultName: "matter.pdf", filters: [{ name: "PDF", extensions: ["pdf"] }] }]]);
  });

  it("picks a logo with a single-file image dialog", async () => {
    const view = { hasLogo: true };
    const { bridge, calls } = fakeBridge({ "dialog.open": "/img/logo.png", set_logo: view });
    expect(await bridgeBackend(bridge).pickLogo()).toEqual(view);
    expect(calls).toEqual([
      ["dialog.open", { multiple: false, filters: [{ name: "Image", extensions: ["png", "jpg", "jpeg"] }] }],
      ["set_logo", { path: "/img/logo.png" }],
    ]);

    const cancelled = fakeBridge({ "dialog.open": null });
    expect(await bridgeBackend(cancelled.bridge).pickLogo()).toBeNull();
    expect(cancelled.calls).toHaveLength(1);
  });

  it("delivers event payloads until unsubscribed", async () => {
    const { bridge } = fakeBridge();
    const seen: unknown[] = [];
    const stop = bridgeBackend(bridge).onEngineProgress((p) => seen.push(p));
    await vi.waitFor(() => expect(bridge.listen).toHaveBeenCalledWith("engine-setup-progress", expect.any(Function)));
    await Promise.resolve();
    bridge.emit("engine-setup-progress", { stage: "verifying", downloaded: 0, total: 1 });
    stop();
    bridge.emit("engine-setup-progress", { stage: "starting", downloaded: 0, total: 1 });
    expect(seen).toEqual([{ stage: "verifying", downloaded: 0, total: 1 }]);
  });

  it("removes a subscription that is dropped before its registration completes", async () => {
    const { bridge } = fakeBridge();
    let release!: () => void;
    bridge.delayRegistration(new Promise<void>((r) => (release = r)));
    const seen: unknown[] = [];
    const stop = bridgeBackend(bridge).onModelPullProgress((p) => seen.push(p));
    stop();
    release();
    await vi.waitFor(() => expect(bridge.listen).toHaveBeenCalled());
    await new Promise((r) => setTimeout(r, 0));
    bridge.emit("model-pull-progress", { model: "m", status: "pulling", completed: 1, total: 2 });
    expect(seen).toEqual([]);
  });
});

describe("createBackendApi", () => {
  it("uses the bridge object when the shell installed one, else the preview store", async () => {
    const { bridge, calls } = fakeBridge({ list_matters: [] });
    const api = createBackendApi({ __QUORVANE__: bridge });
    await api.listMatters();
    expect(calls).toEqual([["list_matters", {}]]);
    expect(createBackendApi({})).toBeInstanceOf(PreviewStore);
    expect(createBackendApi({ __QUORVANE__: { invoke: () => null } })).toBeInstanceOf(PreviewStore);
  });
});
