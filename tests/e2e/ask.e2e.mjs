// Import, ask and open a source through the real interface: quorvane-testhost serves the
// page and the commands, the local model server stand-in answers embeddings and generations,
// and Debian's chromium (playwright-core from ui/node_modules) clicks through. The open
// dialog is answered by the host with a fixture file.
//
//   node ask.e2e.mjs TESTHOST_BINARY OLLAMA_STANDIN_BINARY FIXTURES_DIR SCREENSHOT_DIR
//
// Exits 77 (skipped) when the interface or its node modules are not installed, or 1 (failed)
// when that happens with CI=true.
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, invoke, loadChromium, openPage, post, startChild, visible } from "./support.mjs";

const [testhost, standin, fixtures, screenshotDir] = process.argv.slice(2);
if (!testhost || !standin || !fixtures || !screenshotDir) {
  console.error("usage: node ask.e2e.mjs TESTHOST_BINARY OLLAMA_STANDIN_BINARY FIXTURES_DIR SCREENSHOT_DIR");
  process.exit(2);
}
const chromium = await loadChromium();



const dataDir = mkdtempSync(join(tmpdir(), "quorvane-e2e-ask-data-"));
const docsDir = mkdtempSync(join(tmpdir(), "quorvane-e2e-ask-docs-"));
const profile = mkdtempSync(join(tmpdir(), "quorvane-e2e-ask-chromium-"));
mkdirSync(screenshotDir, { recursive: true });
const server = startChild(standin, [], { OLLAMA_HOST: "127.0.0.1:0" }, /^listening on (http:\/\/\S+)$/);
let host;
let context;
let page;
let failed = false;
try {
  const [, ollamaUrl] = await server.ready;
  host = startChild(testhost, ["--data-dir", dataDir, "--keychain", "memory"], { OLLAMA_URL: ollamaUrl },
    /^listening (http:\/\/127\.0\.0\.1:\d+) token=([0-9a-f]{32})$/);
  const [, base, token] = await host.ready;
  const address = { base, token };
  const exhibit = join(docsDir, "astral.md");
  copyFileSync(join(fixtures, "astral.md"), exhibit);
  const lease = join(docsDir, "lease.txt");
  copyFileSync(join(fixtures, "lease.txt"), lease);
  await invoke(address, "create_matter", { name: "Harbor Point Lease" });

  let pageErrors;
  ({ context, page, pageErrors } = await openPage(chromium, profile));
  const shot = (name) => page.screenshot({ path: join(screenshotDir, `ask-${name}.png`) });

  await page.goto(`${address.base}/?token=${address.token}`);
  // The new matter is the newest, so it is selected.
  await visible(page.getByRole("heading", { level: 1, name: "Harbor Point Lease" }));

  // "+ Add": the page opens the dialog, the host answers it with the two files.
  await post(address, "/dialog", { open: [lease, exhibit], save: null });
  const sidebar = page.locator("aside");
  await sidebar.getByRole("button", { name: "+ Add" }).click();
  await visible(sidebar.getByText("astral.md"));
  await visible(sidebar.getByText("lease.txt"));
  const [entry] = await invoke(address, "list_audit_log", { limit: 1 });
  check(entry.action === "documents_imported" && entry.detail === "2 file(s): lease.txt, astral.md",
    `audit: ${JSON.stringify(entry)}`);
  await shot("01-imported");

  // Ask; the answer comes with its sources, the exhibit's passage first.
  await page.getByLabel("Question").fill("How long does the indemnity clause survive termination?");
  await page.getByRole("button", { name: "Ask" }).click();
  await visible(page.getByText("Stand-in answer from", { exact: false }));
  await visible(page.getByText("Sources", { exact: true }));
  const sources = page.getByTitle("View source document");
  check((await sources.count()) === 4, `sources: ${await sources.count()}`);
  check((await sources.first().innerText()).includes("astral.md · excerpt 1"), "first source");
  await shot("02-answered");

  // A click on the source opens the viewer with the cited passage marked.
  await sources.first().click();
  const mark = page.locator("mark");
  await visible(mark);
  const marked = await mark.innerText();
  check(marked.includes("The indemnity clause survives termination"), `marked: ${marked}`);
  check(marked.includes("😀"), `marked text lost the astral characters: ${marked}`);
  await shot("03-source-marked");

  check(pageErrors.length === 0, `page errors: ${pageErrors.join("; ")}`);
  console.log("passed: import through the dialog, ask, sources, marked passage");
} catch (error) {
  failed = true;
  console.error(error);
  if (page) await page.screenshot({ path: join(screenshotDir, "ask-failure.png") }).catch(() => {});
} finally {
  if (context) await context.close().catch(() => {});
  if (host) {
    host.child.kill("SIGTERM");
    await host.exited;
  }
  server.child.kill("SIGTERM");
  await server.exited;
  rmSync(profile, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(docsDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
