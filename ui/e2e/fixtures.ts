// The browser every end-to-end test runs in: Debian's chromium, headless, in a throw-away profile through
// playwright-core's launchPersistentContext (no browser download).
import { test as base, expect, type BrowserContext, type Page } from "@playwright/test";
import { chromium } from "playwright-core";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  // Pages come from 127.0.0.1; every name is refused before any lookup, so the browser's own
  // requests (update checks, resolver probes) never ask a name server.
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
];

export const SCREENSHOT_DIR = fileURLToPath(new URL("../test-results/screens/", import.meta.url));

export const test = base.extend<{ context: BrowserContext; page: Page; shot: (name: string) => Promise<void> }>({
  context: async ({}, use) => {
    const profile = mkdtempSync(join(tmpdir(), "quorvane-chromium-"));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.QUORVANE_CHROMIUM ?? "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 1280, height: 800 },
      deviceScaleFactor: 1,
    });
    try {
      await use(context);
    } finally {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    }
  },
  page: async ({ context }, use) => {
    const page = context.pages()[0] ?? (await context.newPage());
    await use(page);
  },
  // Saves a screenshot of the whole window under test-results/screens/<name>.png.
  shot: async ({ page }, use) => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await use(async (name) => {
      await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`), animations: "disabled" });
    });
  },
});

export { expect };

export function previewUrl(): string {
  const url = process.env.QUORVANE_UI_URL;
  if (!url) throw new Error("QUORVANE_UI_URL is not set (the global setup serves dist/)");
  return url;
}
