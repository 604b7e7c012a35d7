// The first run through the real interface: no local model server answers and no engine is
// installed, so the page shows the setup screen, which downloads a real engine release from a
// loopback stand-in, verifies and unpacks it, starts it, has it pull both models and then
// opens the main layout. The engine is the local model server stand-in, packed at bin/ollama;
// it listens at the address taken from OLLAMA_URL. On SIGTERM the host must kill and reap it.
//
//   node setup.e2e.mjs TESTHOST_BINARY RELEASE_STANDIN_BINARY OLLAMA_STANDIN_BINARY SCREENSHOT_DIR
//
// Exits 77 (skipped) when the interface or its node modules are not installed, or 1 (failed)
// when that happens with CI=true.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  TIMEOUT, check, invoke, killAll, laterServerPort, loadChromium, openPage, processesRunning, startChild,
  visible,
} from "./support.mjs";

const [testhost, releaseStandin, ollamaStandin, screenshotDir] = process.argv.slice(2);
if (!testhost || !releaseStandin || !ollamaStandin || !screenshotDir) {
  console.error("usage: node setup.e2e.mjs TESTHOST_BINARY RELEASE_STANDIN_BINARY OLLAMA_STANDIN_BINARY SCREENSHOT_DIR");
  process.exit(2);
}
const chromium = await loadChromium();

const EMBED_MODEL = "nomic-embed-text";
const GEN_MODEL = "qwen3:8b";

// True when a local model server answers at `url`.
async function answers(url) {
  try {
    return (await fetch(`${url}/api/tags`, { signal: AbortSignal.timeout(5_000) })).ok;
  } catch {
    return false;
  }
}

const parentOf = (pid) => Number(/^PPid:\s+(\d+)$/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

// Runs in the page before its own scripts: the setup screen's states that stand only briefly
// (the download's partial progress, the model rows, "Models ready") are recorded as they are
// shown, so the test reads them afterwards instead of racing them.
function recordSetupStates() {
  const seen = { texts: [], partialProgress: [], byteCounts: [] };
  window.__setupSeen = seen;
  const watched = ["Setting up your private AI", "Downloading engine", "Local AI engine ready",
    "Downloading language models", "Models ready", "nomic-embed-text", "qwen3:8b"];
  const record = () => {
    const text = document.body?.innerText ?? "";
    for (const wanted of watched) if (text.includes(wanted) && !seen.texts.includes(wanted)) seen.texts.push(wanted);
    if (!text.includes("Downloading engine")) return;
    for (const bar of document.querySelectorAll('[role="progressbar"]')) {
      const value = Number(bar.getAttribute("aria-valuenow"));
      if (value > 0 && value < 100 && !seen.partialProgress.includes(value)) seen.partialProgress.push(value);
    }
    for (const [count] of text.matchAll(/\d+ MB \/ [1-9]\d* MB/g)) {
      if (!seen.byteCounts.includes(count)) seen.byteCounts.push(count);
    }
  };
  new MutationObserver(record).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

const dataDir = mkdtempSync(join(tmpdir(), "quorvane-e2e-setup-data-"));
const profile = mkdtempSync(join(tmpdir(), "quorvane-e2e-setup-chromium-"));
const enginePath = join(dataDir, "engine", "bin", "ollama");
mkdirSync(screenshotDir, { recursive: true });
// The download takes about two seconds, so its progress is on screen for a while.
const release = startChild(releaseStandin, [ollamaStandin, "--download-ms", "2000"], {},
  /^serving (http:\/\/127\.0\.0\.1:\d+)$/);
let host;
let context;
let page;
let failed = false;
try {
  const [, releaseBase] = await release.ready;
  const ollamaUrl = `http://127.0.0.1:${await laterServerPort()}`;
  check(!(await answers(ollamaUrl)), `something already answers at ${ollamaUrl}`);
  host = startChild(testhost,
    ["--data-dir", dataDir, "--keychain", "memory", "--release-base", releaseBase, "--engine-probe-pause-ms", "50"],
    { OLLAMA_URL: ollamaUrl, QUORVANE_EMBED_MODEL: EMBED_MODEL, QUORVANE_GEN_MODEL: GEN_MODEL },
    /^listening (http:\/\/127\.0\.0\.1:\d+) token=([0-9a-f]{32})$/);
  const [, base, token] = await host.ready;

  let pageErrors;
  ({ context, page, pageErrors } = await openPage(chromium, profile));
  const shot = (name) => page.screenshot({ path: join(screenshotDir, `setup-${name}.png`) });
  const seen = () => page.evaluate(() => window.__setupSeen);
  const waitSeen = (predicate, arg) => page.waitForFunction(predicate, arg, { timeout: TIMEOUT });
  await page.addInitScript(recordSetupStates);

  // A failed setup ends the waits below at once, with the screen's error text.
  const failure = page.getByRole("alert").filter({ hasText: "Setup failed" });
  const setupFailed = failure.waitFor({ state: "visible", timeout: 0 }).then(async () => {
    throw new Error(`the setup screen shows: ${await failure.innerText()}`);
  });
  setupFailed.catch(() => {});
  const step = (waiting) => Promise.race([waiting, setupFailed]);

  await page.goto(`${base}/?token=${token}`);
  await step(visible(page.getByRole("heading", { name: "Setting up your private AI" })));
  // Part of the archive has arrived and the page shows it, bytes and bar (a quarter or more,
  // so the screenshot shows the bar moving).
  await step(waitSeen(() => window.__setupSeen.partialProgress.some((value) => value >= 25) && window.__setupSeen.byteCounts.length > 0));
  await shot("01-downloading");

  await step(visible(page.getByText("Local AI engine ready")));
  await step(waitSeen(() => window.__setupSeen.texts.includes("qwen3:8b")));
  await shot("02-engine-ready");

  // The main layout with the demo matters, the newest selected.
  await step(visible(page.getByRole("heading", { level: 1, name: "Estate of R. Vellan" })));
  await visible(page.locator("aside").getByRole("button", { name: /^Tallard v\. Meridian/ }));
  await shot("03-main-layout");

  const states = await seen();
  for (const wanted of ["Downloading engine", "Local AI engine ready", "Downloading language models", EMBED_MODEL, GEN_MODEL, "Models ready"]) {
    check(states.texts.includes(wanted), `never shown: "${wanted}" (shown: ${JSON.stringify(states.texts)})`);
  }
  check(states.texts.indexOf(EMBED_MODEL) <= states.texts.indexOf(GEN_MODEL), `model order: ${JSON.stringify(states.texts)}`);

  // The engine the setup unpacked and started answers where the settings point, as the host's child.
  check(existsSync(enginePath), "no engine executable in the engine folder");
  check(!existsSync(join(dataDir, "engine", "ollama-linux-amd64.tar.zst")), "the downloaded archive was left behind");
  check(await answers(ollamaUrl), `the engine does not answer at ${ollamaUrl}`);
  const engines = processesRunning(enginePath);
  check(engines.length === 1, `engine processes: ${JSON.stringify(engines)}`);
  check(parentOf(engines[0]) === host.child.pid, "the engine is not the host's child");
  const status = await invoke({ base, token }, "get_engine_status");
  check(status === "alreadyRunning", `engine status after the setup: ${JSON.stringify(status)}`);

  check(pageErrors.length === 0, `page errors: ${pageErrors.join("; ")}`);
  await context.close();
  context = undefined;

  // The exit handling kills the engine it started and reaps it before the host ends.
  host.child.kill("SIGTERM");
  const code = await host.exited;
  host = undefined;
  check(code === 0, `the test host ended with ${code} after SIGTERM`);
  check(!(await answers(ollamaUrl)), "the engine still answers after the host ended");
  check(!existsSync(`/proc/${engines[0]}`), `the engine process ${engines[0]} is left (unreaped or running)`);
  console.log("passed: setup screen, download progress, engine ready, both model pulls, main layout, engine stopped on exit");
} catch (error) {
  failed = true;
  console.error(error);
  if (page) await page.screenshot({ path: join(screenshotDir, "setup-failure.png") }).catch(() => {});
} finally {
  if (context) await context.close().catch(() => {});
  if (host) {
    host.child.kill("SIGTERM");
    await host.exited;
  }
  release.child.kill("SIGTERM");
  const releaseCode = await release.exited;
  if (!failed && releaseCode !== 0) {
    failed = true;
    console.error(`the release stand-in ended with ${releaseCode} after SIGTERM`);
  }
  killAll(enginePath);
  rmSync(profile, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
