// A first run whose model pull the server refuses: the engine downloads, unpacks and starts
// as usual, but it answers every pull with status 200 and an error line, as the real server
// answers a model name it cannot find. The setup screen must say so, with the native text,
// and never claim the models are ready.
//
//   node setup-pull-failure.e2e.mjs TESTHOST_BINARY RELEASE_STANDIN_BINARY OLLAMA_STANDIN_BINARY SCREENSHOT_DIR
//
// Exits 77 (skipped) when the interface or its node modules are not installed, or 1 (failed)
// when that happens with CI=true.
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  check, killAll, laterServerPort, loadChromium, openPage, startChild, visible,
} from "./support.mjs";

const [testhost, releaseStandin, ollamaStandin, screenshotDir] = process.argv.slice(2);
if (!testhost || !releaseStandin || !ollamaStandin || !screenshotDir) {
  console.error("usage: node setup-pull-failure.e2e.mjs TESTHOST_BINARY RELEASE_STANDIN_BINARY OLLAMA_STANDIN_BINARY SCREENSHOT_DIR");
  process.exit(2);
}
const chromium = await loadChromium();

const EMBED_MODEL = "nomic-embed-txet";
const SERVER_ERROR = "pull model manifest: file does not exist";

// Records whether the page ever said the models were ready, however briefly.
function recordModelsReady() {
  window.__modelsReady = false;
  new MutationObserver(() => {
    if ((document.body?.innerText ?? "").includes("Models ready")) window.__modelsReady = true;
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

const dataDir = mkdtempSync(join(tmpdir(), "quorvane-e2e-pullfail-data-"));
const profile = mkdtempSync(join(tmpdir(), "quorvane-e2e-pullfail-chromium-"));
const enginePath = join(dataDir, "engine", "bin", "ollama");
mkdirSync(screenshotDir, { recursive: true });
const release = startChild(releaseStandin, [ollamaStandin], {}, /^serving (http:\/\/127\.0\.0\.1:\d+)$/);
let host;
let context;
let page;
let failed = false;
try {
  const [, releaseBase] = await release.ready;
  const ollamaUrl = `http://127.0.0.1:${await laterServerPort()}`;
  // The engine the host starts inherits the host's environment, and with it the failure.
  host = startChild(testhost,
    ["--data-dir", dataDir, "--keychain", "memory", "--release-base", releaseBase, "--engine-probe-pause-ms", "50"],
    { OLLAMA_URL: ollamaUrl, QUORVANE_EMBED_MODEL: EMBED_MODEL, QUORVANE_GEN_MODEL: "qwen3:8b",
      QUORVANE_STANDIN_PULL_ERROR: SERVER_ERROR },
    /^listening (http:\/\/127\.0\.0\.1:\d+) token=([0-9a-f]{32})$/);
  const [, base, token] = await host.ready;

  let pageErrors;
  ({ context, page, pageErrors } = await openPage(chromium, profile));
  await page.addInitScript(recordModelsReady);
  await page.goto(`${base}/?token=${token}`);

  const alert = page.getByRole("alert").filter({ hasText: "Setup failed" });
  await visible(alert);
  await page.screenshot({ path: join(screenshotDir, "setup-pull-failure.png") });
  const shown = await alert.innerText();
  const expected = `Ollama pull failed for ${EMBED_MODEL}: ${SERVER_ERROR}`;
  check(shown.includes(expected), `the alert reads ${JSON.stringify(shown)}, not ${JSON.stringify(expected)}`);
  await visible(alert.getByRole("button", { name: "Retry" }));
  // The engine step kept its check mark; the models step shows the cross.
  await visible(page.getByText("Local AI engine ready"));
  check(await page.locator('[data-status="done"]').count() === 1, "the engine step is not marked done");
  check(await page.locator('[data-status="error"]').count() === 1, "the models step is not marked failed");
  check(!(await page.evaluate(() => window.__modelsReady)), "the page said the models were ready");
  check(!(await page.getByText("Models ready").isVisible()), "the page says the models are ready");
  check(pageErrors.length === 0, `page errors: ${pageErrors.join("; ")}`);
  console.log("passed: a pull the server refused shows its text on the setup screen");
} catch (error) {
  failed = true;
  console.error(error);
  if (page) await page.screenshot({ path: join(screenshotDir, "setup-pull-failure-failed.png") }).catch(() => {});
} finally {
  if (context) await context.close().catch(() => {});
  if (host) {
    host.child.kill("SIGTERM");
    await host.exited;
  }
  release.child.kill("SIGTERM");
  await release.exited;
  killAll(enginePath);
  rmSync(profile, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
