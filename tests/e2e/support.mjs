// What the browser end-to-end scripts share: the interface's location, playwright-core from
// ui/node_modules (or the skip exit code when the interface is not installed), chromium's
// switches, starting the programs under test, finding a free port and the processes of an
// executable, and small waiting and checking helpers.
import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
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
  // Pages come from 127.0.0.1; every name is refused before any lookup, so the browser's own
  // requests (update checks, resolver probes) never ask a name server.
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
];
export const TIMEOUT = 60_000;

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export const visible = (locator) => locator.waitFor({ state: "visible", timeout: TIMEOUT });
export const hidden = (locator) => locator.waitFor({ state: "hidden", timeout: TIMEOUT });

// Starts a child and resolves with the regular expression's match of its first line.
export function startChild(binary, args, env, pattern) {
  const child = spawn(binary, args, { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, ...env } });
  const ready = new Promise((resolveReady, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${binary} did not start`)), 60_000);
    child.once("exit", (code) => reject(new Error(`${binary} ended early (${code})`)));
    lines.once("line", (line) => {
      clearTimeout(timer);
      const match = pattern.exec(line);
      if (match) resolveReady(match);
      else reject(new Error(`unexpected first line: ${line}`));
    });
  });
  const exited = new Promise((resolveExit) => child.once("exit", (code) => resolveExit(code)));
  return { child, ready, exited };
}

// POSTs `body` as JSON to the test host at `address` ({base, token}); the parsed answer, or an
// error naming the path and the host's answer.
export async function post(address, path, body) {
  const response = await fetch(`${address.base}${path}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${address.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const value = await response.json().catch(() => null);
  if (!response.ok) throw new Error(`${path}: ${JSON.stringify(value)}`);
  return value;
}

// One command through the test host.
export const invoke = (address, command, args = {}) => post(address, `/invoke/${command}`, args);

// Debian's chromium on a fresh profile with one page, and the page's uncaught errors as they come.
export async function openPage(chromium, profile) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QUORVANE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  return { context, page, pageErrors };
}

// A loopback port nothing listens on, for a server started on it later: outside the kernel's
// ephemeral range (/proc/sys/net/ipv4/ip_local_port_range), where every outgoing connection
// and every server bound to port 0 takes its port, so none of them can take it meanwhile; and
// free when chosen. The search starts at a random port, so programs running at once rarely
// pick the same one.
export async function laterServerPort() {
  let [first, last] = [32768, 60999];
  try {
    const [low, high] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8")
      .trim().split(/\s+/).map(Number);
    if (Number.isInteger(low) && Number.isInteger(high) && low <= high) [first, last] = [low, high];
  } catch {
    // The kernel's default range stands.
  }
  const candidates = [];
  for (let port = 1024; port <= 65535; port += 1) {
    if (port < first || port > last) candidates.push(port);
  }
  const start = Math.floor(Math.random() * candidates.length);
  for (let i = 0; i < candidates.length; i += 1) {
    const port = candidates[(start + i) % candidates.length];
    if (await bindsFree(port)) return port;
  }
  throw new Error("no free loopback port outside the ephemeral range");
}

function bindsFree(port) {
  return new Promise((resolveFree) => {
    const probe = createServer();
    probe.once("error", () => resolveFree(false));
    probe.listen(port, "127.0.0.1", () => probe.close(() => resolveFree(true)));
  });
}

// The ids of the running processes whose executable is `path`.
export function processesRunning(path) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === path) found.push(Number(entry));
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

// Kills every process of the executable `path`: an engine that outlived a failed run must
// not keep its port.
export function killAll(path) {
  for (const pid of processesRunning(path)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // Already gone.
    }
  }
}
