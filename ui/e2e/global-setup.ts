// Serves the built page for the whole run; the tests find it in QUORVANE_UI_URL.
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { startStaticServer } from "./static-server";

export default async function globalSetup() {
  const dist = fileURLToPath(new URL("../dist/", import.meta.url));
  if (!existsSync(dist + "index.html")) throw new Error("ui/dist is missing: run `npm run build` first");
  const server = await startStaticServer(dist);
  process.env.QUORVANE_UI_URL = server.url;
  return server.close;
}
