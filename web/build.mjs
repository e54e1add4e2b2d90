// Builds the page: one script module and one style sheet under assets/, named with an eight-character tag of
// their content, and the page shell index.html that links them by those exact paths.
//
//   node build.mjs --outdir DIR [--stamp FILE]    the page (DIR is emptied first)
//   node build.mjs --tests DIR                     the test bundles (test/**/*.test.ts(x)) as ES modules
//   node build.mjs --bench DIR                     the benchmarks (bench/*.bench.ts)
//
// node_modules is installed from the committed lock file when it is missing or older than the lock file.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { homedir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

function ensureNodeModules() {
  const installed = join(here, "node_modules", ".package-lock.json");
  const lock = join(here, "package-lock.json");
  if (existsSync(installed) && statSync(installed).mtimeMs >= statSync(lock).mtimeMs) return;
  const cache = join(process.env.XDG_CACHE_HOME || join(homedir(), ".cache"), "quillmere-npm");
  execFileSync("npm", ["ci", "--cache", cache, "--no-audit", "--no-fund", "--loglevel=error"], {
    cwd: here,
    stdio: "inherit",
  });
}

function option(name) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : undefined;
}

// The invite web host, as the protocol library defines it, for the page's invite check.
function inviteWebHost() {
  const header = readFileSync(join(here, "..", "src", "proto", "invite.hpp"), "utf8");
  const found = /kInviteWebHost\s*=\s*"([a-z0-9.-]+)"/.exec(header);
  if (!found) throw new Error("kInviteWebHost not found in src/proto/invite.hpp");
  return found[1];
}

const common = {
  bundle: true,
  format: "esm",
  target: "es2022",
  jsx: "automatic",
  jsxImportSource: "preact",
  charset: "utf8",
  legalComments: "none",
  logLevel: "warning",
  define: { __INVITE_WEB_HOST__: JSON.stringify(inviteWebHost()) },
};

function pageShell(script, sheet) {
  return `<!doctype html>
<html lang="en">
  <head>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <meta name="color-scheme" content="dark light" />
    <title>Quillmere</title>
    <script type="module" crossorigin src="/${script}"></script>
    <link rel="stylesheet" crossorigin href="/${sheet}" />
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`;
}

async function buildPage(outdir, stamp) {
  const esbuild = await import("esbuild");
  rmSync(outdir, { recursive: true, force: true });
  mkdirSync(outdir, { recursive: true });
  const result = await esbuild.build({
    ...common,
    entryPoints: [join(here, "src", "main.tsx")],
    outdir,
    entryNames: "assets/index-[hash]",
    minify: true,
    metafile: true,
    define: { ...common.define, "process.env.NODE_ENV": '"production"' },
  });
  const outputs = Object.keys(result.metafile.outputs).map((file) => relative(outdir, file));
  const scripts = outputs.filter((file) => file.endsWith(".js"));
  const sheets = outputs.filter((file) => file.endsWith(".css"));
  if (scripts.length !== 1 || sheets.length !== 1) {
    throw new Error(`expected one script and one style sheet, got ${outputs.join(", ")}`);
  }
  writeFileSync(join(outdir, "index.html"), pageShell(scripts[0], sheets[0]));
  if (stamp) writeFileSync(stamp, `${scripts[0]}\n${sheets[0]}\n`);
}

function testEntries(folder) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...testEntries(path));
    else if (/\.test\.tsx?$/.test(entry.name)) found.push(path);
  }
  return found;
}

async function buildTests(outdir) {
  const esbuild = await import("esbuild");
  rmSync(outdir, { recursive: true, force: true });
  await esbuild.build({
    ...common,
    entryPoints: testEntries(join(here, "test")),
    outbase: join(here, "test"),
    outdir,
    outExtension: { ".js": ".mjs" },
    platform: "node",
    // Browser drivers are loaded at run time from web/node_modules (test/support/modules.ts), so that the
    // bundles may live in any build folder.
    define: { ...common.define, __WEB_DIR__: JSON.stringify(here) },
    sourcemap: "inline",
  });
  await esbuild.build({
    ...common,
    entryPoints: [join(here, "test", "fake-bridge", "browser.ts")],
    outfile: join(outdir, "fake-bridge.js"),
    format: "iife",
  });
}

async function buildBench(outdir) {
  const esbuild = await import("esbuild");
  const folder = join(here, "bench");
  await esbuild.build({
    ...common,
    entryPoints: readdirSync(folder).filter((f) => f.endsWith(".bench.ts")).map((f) => join(folder, f)),
    outdir,
    outExtension: { ".js": ".mjs" },
    platform: "node",
    define: { ...common.define, __WEB_DIR__: JSON.stringify(here) },
  });
  // The browser benchmarks inject the fake bridge, as the browser suites do.
  await esbuild.build({ ...common, entryPoints: [join(here, "test", "fake-bridge", "browser.ts")], outfile: join(outdir, "fake-bridge.js"), format: "iife" });
}

ensureNodeModules();
if (option("--tests")) await buildTests(option("--tests"));
else if (option("--bench")) await buildBench(option("--bench"));
else await buildPage(option("--outdir") ?? join(here, "dist"), option("--stamp"));
