import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { AuditLogDialog } from "../src/components/AuditLogDialog";
import { DocumentViewer } from "../src/components/DocumentViewer";
import { SettingsDialog, buildSaveInput } from "../src/components/SettingsDialog";
import type { AuditEntry, Citation, DocumentView, SaveSettingsInput, SettingsView } from "../src/api/types";
import { ApiContext } from "../src/api/context";
import { deferred, fakeApi, renderWithApi } from "./helpers";

const baseView: SettingsView = {
  ollamaUrl: "http://127.0.0.1:11434",
  genModel: "qwen3:8b",
  embedModel: "nomic-embed-text",
  cloudEnabled: true,
  cloudProvider: "anthropic",
  claudeModel: "claude-opus-4-8",
  openaiModel: "gpt-5",
  googleModel: "gemini-2.5-pro",
  hasClaudeKey: true,
  claudeKeyHint: "…abcd",
  hasOpenaiKey: false,
  openaiKeyHint: "",
  hasGoogleKey: false,
  googleKeyHint: "",
  hasLogo: false,
  logoFilename: null,
  logoResetAt: null,
};

describe("buildSaveInput", () => {
  const none = { text: "", remove: false };
  it.each([
    ["untouched keys are left out", { anthropic: none, openai: none, google: none }, {}],
    ["a key marked for removal is sent empty", { anthropic: { text: "", remove: true }, openai: none, google: none }, { claudeApiKey: "" }],
    ["a typed key is sent trimmed", { anthropic: none, openai: { text: "  sk-new \n", remove: false }, google: none }, { openaiApiKey: "sk-new" }],
    ["a blank key counts as untouched", { anthropic: none, openai: none, google: { text: "   ", remove: false } }, {}],
  ])("%s", (_, keys, expected) => {
    const input = buildSaveInput({ ...baseView, ollamaUrl: "  http://h:1  " }, keys);
    const { claudeApiKey, openaiApiKey, googleApiKey, ...rest } = input;
    expect({ claudeApiKey, openaiApiKey, googleApiKey }).toEqual({ claudeApiKey: undefined, openaiApiKey: undefined, googleApiKey: undefined, ...expected });
    expect(Object.keys(input)).toEqual([...Object.keys(rest), ...Object.keys(expected)]);
    expect(rest.ollamaUrl).toBe("  http://h:1  "); // fields go as typed
  });
});

describe("SettingsDialog", () => {
  function open(overrides: Parameters<typeof fakeApi>[0] = {}, view: SettingsView = baseView) {
    const saveSettings = vi.fn(async (_input: SaveSettingsInput) => baseView);
    const api = fakeApi({ getSettings: async () => ({ ...view }), saveSettings, ...overrides });
    const onSaved = vi.fn();
    const onClose = vi.fn();
    renderWithApi(<SettingsDialog open onClose={onClose} onSaved={onSaved} />, api);
    return { api, onSaved, onClose, saveSettings, user: userEvent.setup() };
  }

  it("sends every provider's pending key: removed as \"\", typed trimmed, untouched left out", async () => {
    const { user, saveSettings, onSaved, onClose } = open();
    await user.click(await screen.findByRole("button", { name: "Remove key" }));
    expect(screen.getByText("Key will be removed on save")).toBeTruthy();
    await user.click(screen.getByRole("radio", { name: "OpenAI" }));
    await user.type(screen.getByLabelText("OpenAI API key"), "  sk-openai-9  ");
    await user.click(screen.getByRole("radio", { name: /Google/ }));
    // Switching back keeps what was typed for OpenAI.
    await user.click(screen.getByRole("radio", { name: "OpenAI" }));
    expect((screen.getByLabelText("OpenAI API key") as HTMLInputElement).value).toBe("  sk-openai-9  ");
    // Cloud assist switched off before saving still sends the keys.
    await user.click(screen.getByRole("switch", { name: "Enable cloud assist" }));
    await user.click(screen.getByRole("button", { name: "Save settings" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const input = saveSettings.mock.calls[0][0];
    expect(input).toMatchObject({ cloudEnabled: false, cloudProvider: "openai", claudeApiKey: "", openaiApiKey: "sk-openai-9" });
    expect("googleApiKey" in input).toBe(false);
    expect(onSaved).toHaveBeenCalledWith(baseView);
  });

  it("shows the saved key's hint and enables the key test only with a key to test", async () => {
    const testCloud = vi.fn(async () => ({ ok: true, detail: "API key is valid." }));
    const { user } = open({ testCloud });
    const claudeKey = await screen.findByLabelText("Claude API key");
    expect(claudeKey.getAttribute("placeholder")).toBe("Saved (…abcd) — enter a new key to replace");
    const test = screen.getByRole("button", { name: "Test API key" });
    expect(test).toHaveProperty("disabled", false);
    await user.click(test);
    expect(await screen.findByText("API key is valid.")).toBeTruthy();
    expect(testCloud).toHaveBeenLastCalledWith("anthropic", null);

    await user.click(screen.getByRole("radio", { name: "OpenAI" }));
    expect(screen.queryByText("API key is valid.")).toBeNull(); // cleared by the provider change
    expect(screen.getByRole("button", { name: "Test API key" })).toHaveProperty("disabled", true);
    await user.type(screen.getByLabelText("OpenAI API key"), " sk-x ");
    await user.click(screen.getByRole("button", { name: "Test API key" }));
    expect(testCloud).toHaveBeenLastCalledWith("openai", "sk-x");
  });

  it("keeps the dialog open with the error text when saving fails", async () => {
    const { user, onClose } = open({ saveSettings: () => Promise.reject("Keychain unavailable: no Secret Service") });
    await user.click(await screen.findByRole("button", { name: "Save settings" }));
    const error = await screen.findByText("Keychain unavailable: no Secret Service");
    expect(error.getAttribute("title")).toBe("Keychain unavailable: no Secret Service");
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.queryByText("Quorvane 0.1.0 — preview build")).toBeNull();
  });

  it("replaces the whole form with the settings a logo change returns", async () => {
    const picked = { ...baseView, genModel: "saved-model", hasLogo: true, logoFilename: "seal.png" };
    const { user, onSaved } = open({ pickLogo: async () => picked });
    const model = await screen.findByLabelText("Answer model");
    await user.clear(model);
    await user.type(model, "unsaved edit");
    await user.click(screen.getByRole("button", { name: "Upload logo" }));
    expect(await screen.findByText("seal.png")).toBeTruthy();
    expect((screen.getByLabelText("Answer model") as HTMLInputElement).value).toBe("saved-model");
    expect(onSaved).toHaveBeenCalledWith(picked);
  });

  it("shows a logo error under the branding box and the reset time when there is no logo", async () => {
    const { user } = open(
      { pickLogo: () => Promise.reject("That file doesn't look like a supported image (PNG or JPEG). Try a different file.") },
      { ...baseView, logoResetAt: "2026-03-04T09:05:07.250+00:00" },
    );
    expect(await screen.findByText(/^Logo removed on .*2026.*\.$/)).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Upload logo" }));
    expect(await screen.findByText("That file doesn't look like a supported image (PNG or JPEG). Try a different file.")).toBeTruthy();
  });

  it("shows nothing until the settings of each opening have arrived", async () => {
    const loads = [deferred<SettingsView>(), deferred<SettingsView>()];
    const getSettings = vi.fn(() => loads[getSettings.mock.calls.length - 1].promise);
    const api = fakeApi({ getSettings });
    const dialog = (open: boolean) => (
      <ApiContext value={api}>
        <SettingsDialog open={open} onClose={() => undefined} onSaved={() => undefined} />
      </ApiContext>
    );
    const nothingShown = () => {
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(screen.queryByText("Settings")).toBeNull();
      expect(screen.queryByRole("button", { name: "Close settings" })).toBeNull();
    };
    const { rerender } = render(dialog(true));
    nothingShown();
    loads[0].resolve({ ...baseView, genModel: "first-model" });
    expect(((await screen.findByLabelText("Answer model")) as HTMLInputElement).value).toBe("first-model");
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();

    // Opened again: the previous opening's form is not shown while the new one loads.
    rerender(dialog(false));
    rerender(dialog(true));
    nothingShown();
    loads[1].resolve({ ...baseView, genModel: "second-model" });
    expect(((await screen.findByLabelText("Answer model")) as HTMLInputElement).value).toBe("second-model");
    expect(getSettings).toHaveBeenCalledTimes(2);
  });

  it("hands a failed load's text on and closes without showing anything", async () => {
    const onLoadFailed = vi.fn();
    const onClose = vi.fn();
    const api = fakeApi({ getSettings: () => Promise.reject("poisoned lock: another task failed inside") });
    renderWithApi(<SettingsDialog open onClose={onClose} onSaved={() => undefined} onLoadFailed={onLoadFailed} />, api);
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(onLoadFailed).toHaveBeenCalledWith("poisoned lock: another task failed inside");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("closes on Escape and on a press on the backdrop", async () => {
    const { user, onClose } = open();
    const dialog = await screen.findByRole("dialog", { name: "Settings" });
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
    await user.click(dialog); // inside the panel: nothing
    expect(onClose).toHaveBeenCalledTimes(1);
    await user.click(dialog.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("DocumentViewer", () => {
  const citation = (snippet: string): Citation => ({ docId: "d1", docName: "Brief.pdf", locator: "excerpt 3", snippet });

  function show(view: DocumentView, snippet: string) {
    const api = fakeApi({ getDocumentView: async () => view });
    return renderWithApi(<DocumentViewer open onClose={() => undefined} citation={citation(snippet)} />, api);
  }

  it("marks the passage at UTF-16 offsets after characters outside the Basic Multilingual Plane", async () => {
    const before = "𝔄𝔤𝔯𝔢𝔢𝔪𝔢𝔫𝔱 😀 — “Ωmega” ";
    const passage = "the fees paid 𝟙𝟚 months";
    const fullText = `${before}${passage} and more.`;
    // What the native side reports: counts of UTF-16 code units.
    const matchOffset = before.length;
    expect(matchOffset).toBeGreaterThan(Array.from(before).length);
    show({ mode: "full", fullText, chunks: null, matchOffset, matchLen: passage.length, note: null }, passage + "…");
    const dialog = await screen.findByRole("dialog", { name: "Source document: Brief.pdf" });
    const mark = await within(dialog).findByText(passage);
    expect(mark.tagName).toBe("MARK");
    expect(mark.parentElement?.textContent).toBe(fullText);
  });

  it("shows the whole text and the note when there is no match", async () => {
    const note = "This document may have changed since it was indexed — showing current content without a highlight.";
    show({ mode: "full", fullText: "line one\nline two", chunks: null, matchOffset: null, matchLen: null, note }, "x");
    expect(await screen.findByText(note)).toBeTruthy();
    expect(document.querySelector("mark")).toBeNull();
  });

  it("highlights the passages that contain the normalised snippet", async () => {
    const chunks = [
      { ordinal: 1, text: "Nothing here." },
      { ordinal: 2, text: "The  fees\npaid in twelve months." },
      { ordinal: 3, text: "Ends with a mark… indeed" },
    ];
    const view: DocumentView = { mode: "chunks", fullText: null, chunks, matchOffset: null, matchLen: null, note: "n" };
    const { unmount } = show(view, "fees paid in…");
    await screen.findByText("Nothing here.");
    const highlighted = () => Array.from(document.querySelectorAll("[data-highlighted]")).map((p) => p.textContent);
    expect(highlighted()).toEqual(["The  fees\npaid in twelve months."]);
    unmount();

    // Two trailing ellipses keep one, which then has to be in the passage.
    show(view, "a mark……");
    await screen.findByText("Nothing here.");
    expect(highlighted()).toEqual(["Ends with a mark… indeed"]);
  });

  it("shows a failed view's text", async () => {
    const api = fakeApi({ getDocumentView: () => Promise.reject("That document no longer exists.") });
    renderWithApi(<DocumentViewer open onClose={() => undefined} citation={citation("x")} />, api);
    expect(await screen.findByText("That document no longer exists.")).toBeTruthy();
  });
});

describe("AuditLogDialog", () => {
  const entry = (over: Partial<AuditEntry>): AuditEntry => ({
    id: Math.random().toString(),
    matterId: "a",
    action: "question_answered",
    destination: "local",
    model: null,
    detail: "detail",
    createdAt: "2026-03-04T09:05:07+00:00",
    ...over,
  });

  it("labels actions, destinations and matters", async () => {
    const entries = [
      entry({ destination: "openai", model: "gpt-5", detail: "What is the cap?" }),
      entry({ action: "matter_deleted", matterId: null, detail: "Old matter" }),
      entry({ action: "document_deleted", matterId: "gone", destination: "local" }),
      entry({ action: "something_new", destination: "mistral" }),
    ];
    const api = fakeApi({ listAuditLog: async () => entries });
    renderWithApi(<AuditLogDialog open onClose={() => undefined} matters={[{ id: "a", name: "Alpha", createdAt: "", documentCount: 0 }]} />, api);
    expect(screen.getByText("Loading…")).toBeTruthy();
    const rows = await screen.findAllByRole("listitem");
    expect(rows.map((r) => within(r).getByText(/^(Question answered|Matter deleted|Document removed|something_new)$/).textContent)).toEqual([
      "Question answered",
      "Matter deleted",
      "Document removed",
      "something_new",
    ]);
    expect(within(rows[0]).getByText("Cloud · OpenAI")).toBeTruthy();
    expect(within(rows[0]).getByText("Alpha · gpt-5")).toBeTruthy();
    expect(within(rows[1]).getByText("On-device")).toBeTruthy();
    expect(within(rows[1]).getByText("—")).toBeTruthy();
    expect(within(rows[2]).getByText("—")).toBeTruthy();
    expect(within(rows[3]).getByText("Cloud · Google")).toBeTruthy();
  });

  it("asks for the native default limit and says when the log is empty", async () => {
    const listAuditLog = vi.fn(async () => []);
    renderWithApi(<AuditLogDialog open onClose={() => undefined} matters={[]} />, fakeApi({ listAuditLog }));
    expect(await screen.findByText("No AI actions recorded yet. Ask a question or import documents and they'll appear here.")).toBeTruthy();
    expect(listAuditLog).toHaveBeenCalledWith();
  });
});
