// What the browser end-to-end scripts share: the interface's location, playwright-core from
// ui/node_modules (or the skip exit code when the interface is not installed), chromium's
// switches, and small waiting and checking helpers.
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const SKIP = 77;
export const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const uiDir = join(root, "ui");

// playwright-core's chromium; when ui/dist or ui/node_modules is missing, an exit with SKIP, or with
// 1 under CI=true.
export async function loadChromium() {
  const playwrightEntry = join(uiDir, "node_modules", "playwright-core", "index.mjs");
  if (!existsSync(join(uiDir, "dist", "index.html")) || !existsSync(playwrightEntry)) {
    // On CI a missing interface is a broken build: failing keeps it from landing green.
    if (process.env.CI === "true") {
      console.error("failed: CI=true but ui/dist or ui/node_modules is missing (run `make ui`)");
      process.exit(1);
    }
    console.log("skipped: ui/dist or ui/node_modules is missing (run `make ui`)");
    process.exit(SKIP);
  }
  const { chromium } = await import(pathToFileURL(playwrightEntry).href);
  return chromium;
}

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
export const TIMEOUT = 20_000;

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export const visible = (locator) => locator.waitFor({ state: "visible", timeout: TIMEOUT });
export const hidden = (locator) => locator.waitFor({ state: "hidden", timeout: TIMEOUT });
