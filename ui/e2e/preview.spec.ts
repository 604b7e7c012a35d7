// The built page in a real browser, running on its preview store (no bridge object): setup,
// matters, documents, questions, sources, settings and the audit log.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, previewUrl, SCREENSHOT_DIR, test } from "./fixtures";

test("first run: simulated setup, then matters, documents, questions, sources and dialogs", async ({ page, shot }) => {
  const consoleErrors: string[] = [];
  page.on("console", (message) => message.type() === "error" && consoleErrors.push(message.text()));
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
  const requests: string[] = [];
  page.on("request", (request) => requests.push(request.url()));

  await page.goto(previewUrl());
  await expect(page).toHaveTitle("Quorvane");
  // "Models ready" stands only briefly before the main layout replaces the setup screen, so the
  // page itself records that it was shown.
  await page.evaluate(() => {
    const seen = window as unknown as { modelsReadyShown?: boolean };
    new MutationObserver(() => {
      if (document.body.innerText.includes("Models ready")) seen.modelsReadyShown = true;
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

  // The preview engine needs a download: the setup screen runs by itself.
  await expect(page.getByRole("heading", { name: "Setting up your private AI" })).toBeVisible();
  await expect(page.getByText(/\d+ MB \/ 118 MB/)).toBeVisible();
  await shot("01-setup-engine");
  await expect(page.getByText("Local AI engine ready")).toBeVisible();
  await expect(page.getByText("nomic-embed-text")).toBeVisible();
  await shot("02-setup-models");
  await expect(page.getByText("qwen3:8b")).toBeVisible();

  // Main layout: the newest demo matter is selected.
  const sidebar = page.locator("aside");
  await expect(page.getByRole("heading", { level: 1, name: "Estate of R. Vellan" })).toBeVisible();
  expect(await page.evaluate(() => (window as unknown as { modelsReadyShown?: boolean }).modelsReadyShown)).toBe(true);
  await expect(sidebar.getByText("No documents in this matter.")).toBeVisible();
  await expect(page.getByRole("button", { name: "Export PDF" })).toBeDisabled();

  // Create a matter, add a document, ask.
  await sidebar.getByRole("button", { name: "+ New" }).click();
  await page.getByPlaceholder("New matter name…").fill("  Harbor Lease Review  ");
  await page.keyboard.press("Enter");
  await expect(page.getByRole("heading", { level: 1, name: "Harbor Lease Review" })).toBeVisible();
  await sidebar.getByRole("button", { name: "+ Add" }).click();
  await expect(sidebar.getByText("Document-1.pdf")).toBeVisible();
  await expect(sidebar.getByRole("button", { name: /^Harbor Lease Review/ }).getByText("1 doc")).toBeVisible();

  const box = page.getByPlaceholder("Ask this matter a question…");
  await box.fill("Who are the parties to the lease?");
  await box.press("Enter");
  await expect(page.getByRole("status", { name: "Answer pending" })).toBeVisible();
  await shot("03-chat-pending");
  await expect(page.getByText("I searched the 1 document of this matter.", { exact: false })).toBeVisible();
  await expect(page.getByRole("button", { name: "Export PDF" })).toBeEnabled();

  // A source in chunk mode: the passage holding the snippet is highlighted.
  await page.getByTitle("View source document").first().click();
  const chunkViewer = page.getByRole("dialog", { name: "Source document: Document-1.pdf" });
  await expect(chunkViewer.getByText("The original file could not be found on disk — showing the indexed passages instead.")).toBeVisible();
  await expect(chunkViewer.locator("[data-highlighted]")).toHaveCount(1);
  await shot("04-viewer-passages");
  await page.keyboard.press("Escape");
  await expect(chunkViewer).toBeHidden();

  // The demo matter: re-index its unindexed document, ask about the cap, open the source.
  await sidebar.getByRole("button", { name: /^Tallard v\. Meridian/ }).click();
  await expect(page.getByRole("heading", { level: 1, name: "Tallard v. Meridian" })).toBeVisible();
  await expect(page.getByText("Welcome to Quorvane.", { exact: false })).toBeVisible();
  await sidebar.getByRole("button", { name: "Not indexed — re-index" }).click();
  await expect(sidebar.getByText("Indexing…")).toBeVisible();
  await expect(sidebar.getByTitle("Indexed · 7 passages searchable")).toBeVisible();

  await box.fill("Is the indemnification capped?");
  await page.getByRole("button", { name: "Ask" }).click();
  await expect(page.getByText("Sources")).toBeVisible();
  // The answer bubble keeps its small shadow (unblurred rings: the stylesheet's shadow-bubble).
  const bubbleShadow = await page.getByText("Sources").evaluate((el) => getComputedStyle(el.closest(".rounded-tl-sm")!).boxShadow);
  expect(bubbleShadow).toMatch(/^rgba\(0, 0, 0, 0\.05\) 0px 1px 0px 0px, .*rgba\(0, 0, 0, 0\.0\d+\) 0px 1px 0px 3px$/);
  await shot("05-chat-answer");
  await page.getByTitle("View source document").first().click();
  const viewer = page.getByRole("dialog", { name: "Source document: MSA.pdf" });
  await expect(viewer.locator("mark")).toHaveText(/^9\.2 Limitation of Liability\. .* shall not exceed the fees paid$/);
  await shot("06-viewer-marked");
  await viewer.getByRole("button", { name: "Close document viewer" }).click();

  // The cloud switch without a usable key opens the settings instead.
  await page.getByRole("switch", { name: "Cloud assist", exact: true }).click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await expect(settings.getByText("Optional firm logo shown on exported PDF letterheads.")).toBeVisible();
  await expect(page.getByRole("switch", { name: "Cloud assist", exact: true })).toHaveAttribute("aria-checked", "false");
  await shot("07-settings");
  // Picking a logo replaces the whole form, so it comes before the edits.
  await settings.getByRole("button", { name: "Upload logo" }).click();
  await expect(settings.getByText("firm-logo.png")).toBeVisible();
  await settings.getByRole("switch", { name: "Enable cloud assist" }).click();
  await settings.getByRole("radio", { name: "OpenAI" }).click();
  await settings.getByLabel("OpenAI API key").fill("  sk-test-1234abcd  ");
  await settings.getByRole("button", { name: "Save settings" }).scrollIntoViewIfNeeded();
  await shot("08-settings-cloud");
  await settings.getByRole("button", { name: "Save settings" }).click();
  await expect(settings).toBeHidden();

  // Now cloud use is allowed: the switch turns on and the pill follows.
  await page.getByRole("switch", { name: "Cloud assist", exact: true }).click();
  await expect(page.getByText("Cloud enabled")).toBeVisible();
  await expect(page.getByText("Cloud assist is on — this question may be sent to an external model.")).toBeVisible();
  await box.fill("Summarise the complaint.");
  await box.press("Enter");
  await expect(page.getByText("[Answered via opt-in cloud model.]", { exact: false })).toBeVisible();
  await shot("09-chat-cloud");

  // The audit log shows what happened, newest first.
  await sidebar.getByRole("button", { name: "Audit log" }).click();
  const audit = page.getByRole("dialog", { name: "AI audit log" });
  await expect(audit.getByText("Cloud · OpenAI")).toBeVisible();
  await expect(audit.getByText("Document re-indexed")).toBeVisible();
  await expect(audit.getByText("Exhibits.docx (7 passage(s))")).toBeVisible();
  await expect(audit.getByText("3 file(s): MSA.pdf, Complaint.pdf, Exhibits.docx")).toBeVisible();
  await shot("10-audit-log");
  await page.mouse.click(5, 5); // the backdrop closes it
  await expect(audit).toBeHidden();

  // Deleting asks first.
  await sidebar.getByRole("button", { name: "Delete matter Harbor Lease Review" }).click({ force: true });
  await expect(sidebar.getByText("Delete “Harbor Lease Review”?")).toBeVisible();
  await shot("11-delete-confirmation");
  await sidebar.getByRole("button", { name: "Delete", exact: true }).click();
  await expect(sidebar.getByText("Harbor Lease Review")).toBeHidden();

  expect(consoleErrors).toEqual([]);
  // The page loads nothing from outside its own origin.
  const origin = new URL(previewUrl()).origin;
  expect(requests.filter((url) => !url.startsWith(origin) && !url.startsWith("data:"))).toEqual([]);
});

test("skipping the setup opens the settings over the main layout", async ({ page, shot }) => {
  await page.goto(previewUrl());
  await expect(page.getByText("Downloading engine")).toBeVisible();
  await page.getByRole("button", { name: "Skip — I'll use Cloud assist instead" }).click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await expect(settings.getByRole("heading", { name: "Settings" })).toBeVisible();
  await expect(page.locator("aside").getByText("Quorvane")).toBeVisible();
  await shot("12-skip-settings");

  // The window's smallest size still fits the header and the lists.
  await page.keyboard.press("Escape");
  await page.setViewportSize({ width: 900, height: 600 });
  await page.locator("aside").getByRole("button", { name: /^Tallard v\. Meridian/ }).click();
  await expect(page.getByRole("button", { name: "Export PDF" })).toBeInViewport();
  await expect(page.getByText("Local · Offline")).toBeInViewport();
  await expect(page.locator("aside").getByRole("button", { name: "Settings" })).toBeInViewport();
  await shot("13-smallest-window");
});

test("first paint of the built page", async ({ page }) => {
  // Each load fetches every file again (the server sends no-store); the median of five is kept.
  const samples: Array<{ fp: number; fcp: number }> = [];
  for (let i = 0; i < 5; i++) {
    await page.goto(previewUrl());
    await page.getByRole("heading", { name: "Setting up your private AI" }).waitFor();
    samples.push(
      // Paint entries are recorded a moment after the paint itself: wait for both.
      await page.evaluate(
        () =>
          new Promise<{ fp: number; fcp: number }>((resolve) => {
            const at = (name: string) => performance.getEntriesByName(name)[0]?.startTime;
            const settle = () => {
              const fp = at("first-paint");
              const fcp = at("first-contentful-paint");
              if (fp === undefined || fcp === undefined) return false;
              resolve({ fp: Math.round(fp), fcp: Math.round(fcp) });
              return true;
            };
            if (settle()) return;
            const observer = new PerformanceObserver(() => settle() && observer.disconnect());
            observer.observe({ type: "paint", buffered: true });
          }),
      ),
    );
  }
  const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const result = { firstPaintMs: median(samples.map((s) => s.fp)), firstContentfulPaintMs: median(samples.map((s) => s.fcp)), samples };
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  writeFileSync(join(SCREENSHOT_DIR, "..", "paint.json"), JSON.stringify(result, null, 2) + "\n");
  console.log(`first paint ${result.firstPaintMs} ms, first contentful paint ${result.firstContentfulPaintMs} ms (median of 5)`);
  expect(result.firstContentfulPaintMs).toBeGreaterThan(0);
});
