import { defineConfig } from "@playwright/test";

// Every e2e/*.spec.ts runs here, one at a time, in Debian's chromium (see e2e/fixtures.ts).
export default defineConfig({
  testDir: "./e2e",
  testMatch: "**/*.spec.ts",
  outputDir: "./test-results/artifacts",
  globalSetup: "./e2e/global-setup.ts",
  workers: 1,
  fullyParallel: false,
  forbidOnly: true,
  retries: 0,
  // Bounds that only stop a hang: wide enough for a busy two-core machine.
  timeout: 180_000,
  expect: { timeout: 30_000 },
  reporter: [["list"]],
});
