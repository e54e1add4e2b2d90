// Bundles the suite's test files (tests/e2e/*.test.ts) into OUT as ES modules for Node's test runner, with
// esbuild from web/node_modules; selenium-webdriver stays outside the bundles and is loaded from there.
//   node tests/e2e/build.mjs OUT
import { createRequire } from "node:module";
import { readdirSync, rmSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "..", "web");
const out = process.argv[2];
if (!out) throw new Error("usage: node build.mjs OUT");
const esbuild = createRequire(join(web, "package.json"))("esbuild");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
await esbuild.build({
  entryPoints: readdirSync(here).filter((name) => name.endsWith(".test.ts")).map((name) => join(here, name)),
  outdir: out,
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node18",
  logLevel: "warning",
  define: { __WEB_DIR__: JSON.stringify(web) },
});
