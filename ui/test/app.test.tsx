import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { AppRoot } from "../src/components/AppRoot";
import type { AskResult, ConversationMessage, Document, Matter } from "../src/api/types";
import { deferred, fakeApi, renderWithApi } from "./helpers";

const matter = (id: string, name: string, documentCount = 0): Matter => ({ id, name, createdAt: "2026-01-01T00:00:00+00:00", documentCount });
const doc = (id: string, matterId: string, name: string): Document => ({ id, matterId, name, path: null, addedAt: "", chunkCount: 2 });
const message = (id: string, matterId: string, role: string, content: string): ConversationMessage => ({
  id,
  matterId,
  role,
  content,
  citations: [],
  createdAt: "2026-01-01T00:00:00+00:00",
});

// Past the start-up spinner, with the engine answering "alreadyRunning".
async function startApp(overrides: Parameters<typeof fakeApi>[0] = {}) {
  const api = fakeApi({ getEngineStatus: async () => "alreadyRunning", ...overrides });
  const user = userEvent.setup();
  renderWithApi(<AppRoot />, api);
  await screen.findByText("Quorvane");
  return { api, user };
}

const sidebar = () => screen.getByRole("complementary");

describe("AppRoot start-up and selection", () => {
  it("selects the newest matter and shows its lists", async () => {
    await startApp();
    expect(await screen.findByRole("heading", { level: 1, name: "Estate of R. Vellan" })).toBeTruthy();
    expect(within(sidebar()).getByText("No documents in this matter.")).toBeTruthy();
  });

  it("without any matter selects nothing and asks for one", async () => {
    await startApp({ listMatters: async () => [] });
    expect(await screen.findByText("Select or create a matter to begin.")).toBeTruthy();
    expect(screen.getByText("No matters yet. Create one to begin.")).toBeTruthy();
    expect(within(sidebar()).getByRole("button", { name: "+ Add" })).toHaveProperty("disabled", true);
  });

  it("drops the lists of a matter that is no longer selected", async () => {
    const slowDocs = deferred<Document[]>();
    const slowMessages = deferred<ConversationMessage[]>();
    const { user } = await startApp({
      listMatters: async () => [matter("a", "Alpha"), matter("b", "Beta")],
      listDocuments: (id) => (id === "a" ? slowDocs.promise : Promise.resolve([doc("db", "b", "beta.pdf")])),
      listMessages: (id) => (id === "a" ? slowMessages.promise : Promise.resolve([message("mb", "b", "assistant", "Beta talk")])),
    });
    await user.click(within(sidebar()).getByRole("button", { name: /^Beta/ }));
    expect(await screen.findByText("beta.pdf")).toBeTruthy();
    await act(async () => {
      slowDocs.resolve([doc("da", "a", "alpha.pdf")]);
      slowMessages.resolve([message("ma", "a", "assistant", "Alpha talk")]);
    });
    expect(screen.queryByText("alpha.pdf")).toBeNull();
    expect(screen.queryByText("Alpha talk")).toBeNull();
    expect(screen.getByText("Beta talk")).toBeTruthy();
  });

  it("a selection whose lists fail to load shows none of the previous matter's", async () => {
    const { user } = await startApp({
      listMatters: async () => [matter("a", "Alpha"), matter("b", "Beta")],
      listDocuments: (id) => (id === "a" ? Promise.resolve([doc("da", "a", "alpha.pdf")]) : Promise.reject("database is locked")),
      listMessages: async (id) => [message(`m${id}`, id, "assistant", `${id} talk`)],
    });
    await screen.findByText("alpha.pdf");
    await user.click(within(sidebar()).getByRole("button", { name: /^Beta/ }));
    expect(await screen.findByText("database is locked")).toBeTruthy();
    expect(screen.queryByText("alpha.pdf")).toBeNull();
    expect(screen.queryByText("a talk")).toBeNull();
  });

  it("creates a matter from a trimmed name and refuses a blank one", async () => {
    const { user } = await startApp();
    await user.click(screen.getByRole("button", { name: "+ New" }));
    const input = screen.getByPlaceholderText("New matter name…");
    expect(document.activeElement).toBe(input);
    await user.type(input, "   {Enter}");
    expect(screen.getByPlaceholderText("New matter name…")).toBeTruthy(); // still open
    await user.clear(input);
    await user.type(input, "  Brightwater Lease  {Enter}");
    expect(await screen.findByRole("heading", { level: 1, name: "Brightwater Lease" })).toBeTruthy();
    expect(screen.queryByPlaceholderText("New matter name…")).toBeNull();
    const rows = within(sidebar()).getAllByRole("button", { current: true });
    expect(rows[0].textContent).toBe("Brightwater Lease0 docs");
  });

  it("Escape closes the new-matter form and keeps its text for the next opening", async () => {
    const { user } = await startApp();
    await user.click(screen.getByRole("button", { name: "+ New" }));
    await user.type(screen.getByPlaceholderText("New matter name…"), "Half typed{Escape}");
    expect(screen.queryByPlaceholderText("New matter name…")).toBeNull();
    await user.click(screen.getByRole("button", { name: "+ New" }));
    expect((screen.getByPlaceholderText("New matter name…") as HTMLInputElement).value).toBe("Half typed");
  });

  it("exports only a conversation that has messages, through the matter's name", async () => {
    const exportMatterPdf = vi.fn(async () => true);
    const { user } = await startApp({
      listMatters: async () => [matter("a", "Acme — Series A"), matter("b", "Beta")],
      listDocuments: async () => [],
      listMessages: async (id) => (id === "a" ? [message("m1", "a", "assistant", "Hi")] : []),
      exportMatterPdf,
    });
    const button = await screen.findByRole("button", { name: "Export PDF" });
    await waitFor(() => expect(button).toHaveProperty("disabled", false));
    await user.click(button);
    expect(exportMatterPdf).toHaveBeenCalledWith("a", "Acme — Series A");
    await user.click(within(sidebar()).getByRole("button", { name: /^Beta/ }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Export PDF" })).toHaveProperty("disabled", true));
  });

  it("deleting the selected matter selects the newest remaining one, then none", async () => {
    const { user } = await startApp({ listMatters: async () => [matter("a", "Alpha"), matter("b", "Beta")] });
    await screen.findByRole("heading", { level: 1, name: "Alpha" });
    await user.click(screen.getByRole("button", { name: "Delete matter Alpha" }));
    expect(screen.getByText("Its documents, index, and chat are removed. The audit log is kept.")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Delete" }));
    expect(await screen.findByRole("heading", { level: 1, name: "Beta" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Delete matter Beta" }));
    await user.click(screen.getByRole("button", { name: "Delete" }));
    expect(await screen.findByText("Select or create a matter to begin.")).toBeTruthy();
  });
});

describe("delete confirmations", () => {
  it("keeps at most one open: a document's closes a matter's and the other way round", async () => {
    const { user } = await startApp({
      listMatters: async () => [matter("a", "Alpha", 1)],
      listDocuments: async () => [doc("d1", "a", "lease.pdf")],
      listMessages: async () => [],
    });
    await screen.findByText("lease.pdf");
    await user.click(screen.getByRole("button", { name: "Delete matter Alpha" }));
    expect(screen.getByText("Delete “Alpha”?")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Remove document lease.pdf" }));
    expect(screen.getByText("Remove “lease.pdf”?")).toBeTruthy();
    expect(screen.queryByText("Delete “Alpha”?")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Delete matter Alpha" }));
    expect(screen.queryByText("Remove “lease.pdf”?")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByText("Delete “Alpha”?")).toBeNull();
  });

  it("removes a document and lowers the matter's count", async () => {
    const { user } = await startApp({
      listMatters: async () => [matter("a", "Alpha", 1)],
      listDocuments: async () => [doc("d1", "a", "lease.pdf")],
      listMessages: async () => [],
      deleteDocument: async () => undefined,
    });
    await screen.findByText("lease.pdf");
    expect(within(sidebar()).getByText("1 doc")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Remove document lease.pdf" }));
    await user.click(screen.getByRole("button", { name: "Remove" }));
    expect(await screen.findByText("No documents in this matter.")).toBeTruthy();
    expect(within(sidebar()).getByText("0 docs")).toBeTruthy();
  });
});

describe("asking", () => {
  const setup = (ask: (m: string, q: string, c: boolean) => Promise<AskResult>) =>
    startApp({
      listMatters: async () => [matter("a", "Alpha")],
      listDocuments: async () => [],
      listMessages: async () => [],
      ask,
    });

  it("shows the question at once, then the stored pair in its place", async () => {
    const reply = deferred<AskResult>();
    const ask = vi.fn(() => reply.promise);
    const { user } = await setup(ask);
    const box = await screen.findByPlaceholderText("Ask this matter a question…");
    await user.type(box, "  What is the cap?  {Enter}");
    expect(ask).toHaveBeenCalledWith("a", "What is the cap?", false);
    expect(screen.getByText("What is the cap?")).toBeTruthy();
    expect(screen.getByRole("status", { name: "Answer pending" })).toBeTruthy();
    expect((box as HTMLTextAreaElement).value).toBe("");

    // Enter while the answer is pending neither sends nor clears.
    await user.type(box, "Second question{Enter}");
    expect(ask).toHaveBeenCalledTimes(1);
    expect((box as HTMLTextAreaElement).value).toBe("Second question");

    await act(async () =>
      reply.resolve({ user: message("u1", "a", "user", "What is the cap?"), assistant: message("a1", "a", "assistant", "Twelve months of fees.") }),
    );
    expect(screen.getByText("Twelve months of fees.")).toBeTruthy();
    expect(screen.getAllByText("What is the cap?")).toHaveLength(1);
    expect(screen.queryByRole("status", { name: "Answer pending" })).toBeNull();
  });

  it("keeps the question and adds an error bubble when the ask fails", async () => {
    const { user } = await setup(() => Promise.reject("Ollama is not reachable"));
    const box = await screen.findByPlaceholderText("Ask this matter a question…");
    await user.type(box, "Hello?{Enter}");
    expect(await screen.findByText("Something went wrong: Ollama is not reachable")).toBeTruthy();
    expect(screen.getByText("Hello?")).toBeTruthy();
  });

  it("Shift+Enter makes a new line instead of sending", async () => {
    const ask = vi.fn();
    const { user } = await setup(ask);
    const box = (await screen.findByPlaceholderText("Ask this matter a question…")) as HTMLTextAreaElement;
    await user.type(box, "line one{Shift>}{Enter}{/Shift}line two");
    expect(box.value).toBe("line one\nline two");
    expect(ask).not.toHaveBeenCalled();
  });
});

describe("cloud switch", () => {
  const cloudView = (hasKey: boolean) => ({
    ...{ ollamaUrl: "", genModel: "", embedModel: "", claudeModel: "", openaiModel: "", googleModel: "" },
    cloudEnabled: true,
    cloudProvider: "openai",
    hasClaudeKey: true,
    claudeKeyHint: "…abcd",
    hasOpenaiKey: hasKey,
    openaiKeyHint: hasKey ? "…wxyz" : "",
    hasGoogleKey: false,
    googleKeyHint: "",
    hasLogo: false,
    logoFilename: null,
    logoResetAt: null,
  });

  it("opens the settings instead when the chosen provider has no key", async () => {
    const { user } = await startApp({ getSettings: async () => cloudView(false) });
    await screen.findByRole("heading", { level: 1 });
    await user.click(screen.getByRole("switch", { name: "Cloud assist" }));
    expect(await screen.findByRole("dialog", { name: "Settings" })).toBeTruthy();
    expect(screen.getByRole("switch", { name: "Cloud assist" }).getAttribute("aria-checked")).toBe("false");
  });

  it("turns on with a key and off again when the key is removed", async () => {
    const api = fakeApi({ getEngineStatus: async () => "alreadyRunning", getSettings: async () => cloudView(true) });
    api.saveSettings = async () => cloudView(false);
    const user = userEvent.setup();
    renderWithApi(<AppRoot />, api);
    await screen.findByRole("heading", { level: 1 });
    await user.click(screen.getByRole("switch", { name: "Cloud assist" }));
    expect(screen.getByText("Cloud enabled")).toBeTruthy();
    expect(screen.getByText("Cloud assist is on — this question may be sent to an external model.")).toBeTruthy();

    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.click(await screen.findByRole("button", { name: "Save settings" }));
    await waitFor(() => expect(screen.getByText("Local · Offline")).toBeTruthy());
    expect(screen.getByRole("switch", { name: "Cloud assist" }).getAttribute("aria-checked")).toBe("false");
  });
});

describe("documents in the sidebar", () => {
  it("shows each state and a re-index failure under its own row until the next attempt", async () => {
    const reindex = vi.fn().mockRejectedValueOnce("Cannot read file").mockResolvedValueOnce({ ...doc("d2", "a", "new.pdf"), chunkCount: 1 });
    const { user } = await startApp({
      listMatters: async () => [matter("a", "Alpha", 3)],
      listDocuments: async () => [
        { ...doc("d1", "a", "old.pdf"), chunkCount: 0, path: "/x/old.pdf" },
        { ...doc("d2", "a", "new.pdf"), chunkCount: 0, path: "/x/new.pdf" },
        { ...doc("d3", "a", "sample.pdf"), chunkCount: 0, path: "" },
      ],
      listMessages: async () => [],
      reindexDocument: reindex,
    });
    await screen.findByText("sample.pdf");
    expect(screen.getAllByRole("button", { name: "Not indexed — re-index" })).toHaveLength(2);
    expect(screen.getByTitle("Sample document — add your own files to search")).toBeTruthy();

    const [first, second] = screen.getAllByRole("button", { name: "Not indexed — re-index" });
    await user.click(first);
    const error = await screen.findByText("Cannot read file");
    expect(error.closest("li")?.textContent).toContain("old.pdf");
    await user.click(second);
    await waitFor(() => expect(screen.queryByText("Cannot read file")).toBeNull());
    expect(await screen.findByTitle("Indexed · 1 passage searchable")).toBeTruthy();
  });
});
