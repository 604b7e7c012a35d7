// The real interface against the real commands: quorvane-testhost serves the embedded page
// with its HTTP bridge, and Debian's chromium (driven by playwright-core from ui/node_modules)
// lists the demo matters, creates and deletes a matter, opens the settings dialog with the
// values stored beforehand, and sets a logo through the open dialog.
//
//   node testhost.e2e.mjs TESTHOST_BINARY OLLAMA_STANDIN_BINARY SCREENSHOT_DIR
//
// A local model server stand-in answers at the stored server address, so the page starts on
// its main layout rather than the engine setup screen.
//
// Exits 77 (skipped) when the interface or its node modules are not installed, or 1 (failed)
// when that happens with CI=true.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, hidden, invoke, loadChromium, openPage, startChild, visible } from "./support.mjs";

const [testhost, standin, screenshotDir] = process.argv.slice(2);
if (!testhost || !standin || !screenshotDir) {
  console.error("usage: node testhost.e2e.mjs TESTHOST_BINARY OLLAMA_STANDIN_BINARY SCREENSHOT_DIR");
  process.exit(2);
}
const chromium = await loadChromium();

// A 1×1 PNG image.
const ONE_PIXEL_PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";


const dataDir = mkdtempSync(join(tmpdir(), "quorvane-e2e-data-"));
const profile = mkdtempSync(join(tmpdir(), "quorvane-e2e-chromium-"));
mkdirSync(screenshotDir, { recursive: true });
const server = startChild(standin, [], { OLLAMA_HOST: "127.0.0.1:0" }, /^listening on (http:\/\/\S+)$/);
const host = startChild(testhost, ["--data-dir", dataDir, "--keychain", "memory"], {},
  /^listening (http:\/\/127\.0\.0\.1:\d+) token=([0-9a-f]{32})$/);
let context;
let page;
let failed = false;
try {
  const [, ollamaUrl] = await server.ready;
  const [, base, token] = await host.ready;
  const address = { base, token };

  // Stored before the page loads, so the settings dialog must show them.
  await invoke(address, "save_settings", {
    input: {
      ollamaUrl,
      genModel: "e2e-answer-model",
      embedModel: "e2e-embed-model",
      cloudEnabled: true,
      cloudProvider: "anthropic",
      claudeModel: "claude-e2e",
      openaiModel: "gpt-5",
      googleModel: "gemini-2.5-pro",
      claudeApiKey: "sk-ant-e2e-wxyz",
    },
  });

  let pageErrors;
  ({ context, page, pageErrors } = await openPage(chromium, profile));
  const shot = (name) => page.screenshot({ path: join(screenshotDir, `${name}.png`) });

  await page.goto(`${address.base}/?token=${address.token}`);
  check((await page.title()) === "Quorvane", `title: ${await page.title()}`);
  check(await page.evaluate(() => typeof window.__QUORVANE__?.invoke === "function"), "no bridge object");

  // The demo matters, newest first, the newest selected.
  const sidebar = page.locator("aside");
  await visible(page.getByRole("heading", { level: 1, name: "Estate of R. Vellan" }));
  const names = ["Estate of R. Vellan", "Acme — Series A", "Tallard v. Meridian"];
  for (const name of names) await visible(sidebar.getByRole("button", { name: new RegExp(`^${name}`) }));
  const order = await sidebar.getByRole("navigation", { name: "Matters" }).innerText();
  const positions = names.map((name) => order.indexOf(name));
  check(positions.every((p, i) => p >= 0 && (i === 0 || p > positions[i - 1])), `order: ${order}`);
  await shot("01-demo-matters");

  // The demo matter's documents and welcome message come from the database.
  await sidebar.getByRole("button", { name: /^Tallard v\. Meridian/ }).click();
  await visible(sidebar.getByText("Complaint.pdf"));
  await visible(page.getByText("Welcome to Quorvane.", { exact: false }));

  // Create a matter through the interface; the native side stores it.
  await sidebar.getByRole("button", { name: "+ New" }).click();
  await page.getByPlaceholder("New matter name…").fill("  Harbor Lease Review  ");
  await page.keyboard.press("Enter");
  await visible(page.getByRole("heading", { level: 1, name: "Harbor Lease Review" }));
  const stored = await invoke(address, "list_matters");
  check(stored[0].name === "Harbor Lease Review", `newest stored matter: ${stored[0].name}`);
  await shot("02-matter-created");

  // Delete it again, with the confirmation.
  await sidebar.getByRole("button", { name: "Delete matter Harbor Lease Review" }).click({ force: true });
  await visible(sidebar.getByText("Delete “Harbor Lease Review”?"));
  await sidebar.getByRole("button", { name: "Delete", exact: true }).click();
  await hidden(sidebar.getByText("Harbor Lease Review"));
  const remaining = await invoke(address, "list_matters");
  check(!remaining.some((m) => m.name === "Harbor Lease Review"), "the matter is still stored");
  const [entry] = await invoke(address, "list_audit_log", { limit: 1 });
  check(entry.action === "matter_deleted" && entry.detail === "Harbor Lease Review", `audit: ${JSON.stringify(entry)}`);
  await shot("03-matter-deleted");

  // The settings dialog shows what is stored.
  await sidebar.getByRole("button", { name: "Settings" }).click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await visible(settings);
  const value = (label) => settings.getByLabel(label, { exact: true }).inputValue();
  check((await value("Ollama server URL")) === ollamaUrl, "Ollama URL");
  check((await value("Answer model")) === "e2e-answer-model", "answer model");
  check((await value("Embedding model")) === "e2e-embed-model", "embedding model");
  check((await settings.getByRole("switch", { name: "Enable cloud assist" }).getAttribute("aria-checked")) === "true", "cloud switch");
  const keyField = settings.getByLabel("Claude API key");
  check(((await keyField.getAttribute("placeholder")) ?? "").includes("…wxyz"), "key hint");
  check((await value("Model")) === "claude-e2e", "cloud model");
  await shot("04-settings");

  // The logo goes through the dialog plug-in and set_logo: the host answers the open dialog
  // with a real PNG file.
  const logo = join(dataDir, "firm-mark.png");
  writeFileSync(logo, Buffer.from(ONE_PIXEL_PNG, "base64"));
  const dialog = await fetch(`${address.base}/dialog`, {
    method: "POST",
    headers: { Authorization: `Bearer ${address.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ open: [logo], save: null }),
  });
  check(dialog.ok, "the dialog answer was refused");
  await settings.getByRole("button", { name: "Upload logo" }).click();
  await visible(settings.getByText("firm-mark.png"));
  const view = await invoke(address, "get_settings");
  check(view.hasLogo === true && view.logoFilename === "firm-mark.png", `logo: ${JSON.stringify(view)}`);
  await shot("05-logo");

  check(pageErrors.length === 0, `page errors: ${pageErrors.join("; ")}`);
  console.log("passed: demo matters, create and delete, settings dialog, logo");
} catch (error) {
  failed = true;
  console.error(error);
  if (page) await page.screenshot({ path: join(screenshotDir, "failure.png") }).catch(() => {});
} finally {
  if (context) await context.close().catch(() => {});
  host.child.kill("SIGTERM");
  server.child.kill("SIGTERM");
  const code = await host.exited;
  if (!failed && code !== 0) {
    failed = true;
    console.error(`the test host ended with ${code} after SIGTERM`);
  }
  rmSync(profile, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
