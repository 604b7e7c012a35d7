// Prints the size of each file of dist/ raw, gzip (level 9) and Brotli (quality 11). woff2 and
// other already-compressed files are shown raw only.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const dist = new URL("../dist/", import.meta.url).pathname;
const compressible = /\.(html|js|css|svg)$/;

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const kb = (n) => `${(n / 1024).toFixed(1)} kB`.padStart(10);
let totals = { raw: 0, gz: 0, br: 0 };
console.log(`${"file".padEnd(60)}${"raw".padStart(10)}${"gzip".padStart(10)}${"brotli".padStart(10)}`);
for (const path of walk(dist).sort()) {
  const bytes = readFileSync(path);
  const name = "/" + relative(dist, path);
  if (!compressible.test(path)) {
    console.log(`${name.padEnd(60)}${kb(bytes.length)}`);
    continue;
  }
  const gz = gzipSync(bytes, { level: 9 }).length;
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  totals = { raw: totals.raw + bytes.length, gz: totals.gz + gz, br: totals.br + br };
  console.log(`${name.padEnd(60)}${kb(bytes.length)}${kb(gz)}${kb(br)}`);
}
console.log(`${"html + js + css + svg".padEnd(60)}${kb(totals.raw)}${kb(totals.gz)}${kb(totals.br)}`);
