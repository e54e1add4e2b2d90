// Bundles the program-level benchmarks (bench/e2e/glass_to_glass.ts, soak.ts) into OUT as ES modules, as
// tests/e2e/build.mjs bundles the suite's cases, with the suite's support modules inside them.
//   node bench/e2e/build.mjs OUT
import { createRequire } from "node:module";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "..", "web");
const out = process.argv[2];
if (!out) throw new Error("usage: node build.mjs OUT");
const esbuild = createRequire(join(web, "package.json"))("esbuild");
mkdirSync(out, { recursive: true });
await esbuild.build({
  entryPoints: ["glass_to_glass.ts", "soak.ts"].map((name) => join(here, name)),
  outdir: out,
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node18",
  logLevel: "warning",
  define: { __WEB_DIR__: JSON.stringify(web) },
});
