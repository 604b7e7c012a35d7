import { StrictMode } from "react";
import { act, render, screen, within } from "@testing-library/react";
import { ApiContext } from "../src/api/context";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { EngineSetupScreen } from "../src/components/EngineSetupScreen";
import { AppRoot } from "../src/components/AppRoot";
import type { EngineSetupProgress, ModelPullProgress } from "../src/api/types";
import { deferred, fakeApi, renderWithApi, type Deferred } from "./helpers";

// An API whose setup commands wait for the test, which also plays the native events.
function scriptedApi() {
  let engineCb: ((p: EngineSetupProgress) => void) | null = null;
  let modelCb: ((p: ModelPullProgress) => void) | null = null;
  const runs: Deferred<void>[] = [];
  const pulls: Deferred<void>[] = [];
  const api = fakeApi({
    onEngineProgress: (cb) => {
      engineCb = cb;
      return () => (engineCb = null);
    },
    onModelPullProgress: (cb) => {
      modelCb = cb;
      return () => (modelCb = null);
    },
    runEngineSetup: vi.fn(() => {
      runs.push(deferred<void>());
      return runs[runs.length - 1].promise;
    }),
    pullRequiredModels: vi.fn(() => {
      pulls.push(deferred<void>());
      return pulls[pulls.length - 1].promise;
    }),
  });
  return {
    api,
    runs,
    pulls,
    engine: (p: EngineSetupProgress) => act(() => engineCb?.(p)),
    model: (p: ModelPullProgress) => act(() => modelCb?.(p)),
    listening: () => ({ engine: engineCb !== null, model: modelCb !== null }),
  };
}

const rowOf = (text: string) => screen.getByText(text).closest("div")!.parentElement!;

describe("EngineSetupScreen", () => {
  it("shows the engine download, then each model in arrival order, then completes after 400 ms", async () => {
    const s = scriptedApi();
    const onComplete = vi.fn();
    renderWithApi(<EngineSetupScreen onComplete={onComplete} onSkip={() => undefined} />, s.api);
    expect(screen.getByText("Downloading engine")).toBeTruthy();
    expect(screen.queryByText(/ \/ /)).toBeNull(); // no counts while the total is unknown
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("0");

    await s.engine({ stage: "downloading", downloaded: 850_000_000, total: 1_700_000_000 });
    expect(screen.getByText("850 MB / 1.7 GB")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    await s.engine({ stage: "verifying", downloaded: 0, total: 1 });
    expect(screen.getByText("Verifying download")).toBeTruthy();
    expect(screen.queryByText(/ MB \/ /)).toBeNull();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("100");
    await s.engine({ stage: "extracting", downloaded: 0, total: 1 });
    expect(screen.getByText("Installing")).toBeTruthy();

    await act(async () => s.runs[0].resolve());
    expect(screen.getByText("Local AI engine ready")).toBeTruthy();
    expect(s.listening()).toEqual({ engine: false, model: true });
    expect(screen.getByText("Starting download…")).toBeTruthy();

    await s.model({ model: "nomic-embed-text", status: "pulling", completed: 137_000_000, total: 274_000_000 });
    await s.model({ model: "qwen3:8b", status: "pulling manifest", completed: 0, total: 0 });
    await s.model({ model: "nomic-embed-text", status: "success", completed: 274_000_000, total: 274_000_000 });
    const names = screen.getAllByText(/^(nomic-embed-text|qwen3:8b)$/).map((n) => n.textContent);
    expect(names).toEqual(["nomic-embed-text", "qwen3:8b"]);
    expect(screen.getByText("274 MB / 274 MB")).toBeTruthy();
    expect(screen.queryByText("pulling manifest")).toBeNull();
    expect(screen.getAllByRole("progressbar").map((b) => b.getAttribute("aria-valuenow"))).toEqual(["100", "0"]);

    vi.useFakeTimers();
    try {
      await act(async () => s.pulls[0].resolve());
      expect(screen.getByText("Models ready")).toBeTruthy();
      expect(s.listening()).toEqual({ engine: false, model: false });
      act(() => vi.advanceTimersByTime(399));
      expect(onComplete).not.toHaveBeenCalled();
      act(() => vi.advanceTimersByTime(1));
      expect(onComplete).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("offers Retry after a failed engine setup and runs the flow again", async () => {
    const s = scriptedApi();
    const user = userEvent.setup();
    renderWithApi(<EngineSetupScreen onComplete={() => undefined} onSkip={() => undefined} />, s.api);
    await act(async () => s.runs[0].reject("Download failed: HTTP 404 Not Found"));
    const alert = screen.getByRole("alert");
    expect(within(alert).getByText("Setup failed")).toBeTruthy();
    expect(within(alert).getByText("Download failed: HTTP 404 Not Found")).toBeTruthy();
    expect(document.querySelector('[data-status="error"]')).toBeTruthy();
    expect(s.listening().engine).toBe(false);

    await user.click(screen.getByRole("button", { name: "Retry" }));
    expect(s.api.runEngineSetup).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("runs the engine setup again when Retry follows a failed model pull", async () => {
    const s = scriptedApi();
    const user = userEvent.setup();
    renderWithApi(<EngineSetupScreen onComplete={() => undefined} onSkip={() => undefined} />, s.api);
    await act(async () => s.runs[0].resolve());
    await act(async () => s.pulls[0].reject("pull model manifest: file does not exist"));
    expect(screen.getByText("pull model manifest: file does not exist")).toBeTruthy();
    // The engine step keeps its check mark; the models step shows the cross.
    expect(rowOf("Local AI engine ready").querySelector('[data-status="done"]')).toBeTruthy();
    expect(rowOf("Downloading language models").querySelector('[data-status="error"]')).toBeTruthy();

    await user.click(screen.getByRole("button", { name: "Retry" }));
    expect(s.api.runEngineSetup).toHaveBeenCalledTimes(2);
    expect(s.api.pullRequiredModels).toHaveBeenCalledTimes(1);
    await act(async () => s.runs[1].resolve());
    expect(s.api.pullRequiredModels).toHaveBeenCalledTimes(2);
  });

  it("starts the flow once per showing, also under strict mode", async () => {
    const s = scriptedApi();
    render(
      <StrictMode>
        <ApiContext value={s.api}>
          <EngineSetupScreen onComplete={() => undefined} onSkip={() => undefined} />
        </ApiContext>
      </StrictMode>,
    );
    await act(async () => undefined);
    expect(s.api.runEngineSetup).toHaveBeenCalledTimes(1);
  });
});

describe("setup inside AppRoot", () => {
  it("skipping shows the main layout with the settings open while the setup goes on", async () => {
    const s = scriptedApi();
    s.api.getEngineStatus = async () => "needsDownload";
    const user = userEvent.setup();
    renderWithApi(<AppRoot />, s.api);
    await user.click(await screen.findByRole("button", { name: "Skip — I'll use Cloud assist instead" }));
    expect(await screen.findByRole("dialog", { name: "Settings" })).toBeTruthy();
    expect(screen.getByRole("complementary")).toBeTruthy();
    expect(s.runs[0]).toBeTruthy(); // still pending, nothing cancelled
  });

  it("shows only a spinner until the engine status arrives", async () => {
    const status = deferred<"alreadyRunning">();
    const api = fakeApi({ getEngineStatus: () => status.promise });
    renderWithApi(<AppRoot />, api);
    expect(screen.getByRole("status", { name: "Loading" })).toBeTruthy();
    expect(screen.queryByRole("complementary")).toBeNull();
    await act(async () => status.resolve("alreadyRunning"));
    expect(screen.getByRole("complementary")).toBeTruthy();
  });
});
