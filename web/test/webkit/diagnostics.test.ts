// Exporting diagnostics through the application's own back end in WebKitGTK: the page asks for the export,
// the shell's "Save diagnostics" dialog is answered by xdotool as a user would (a typed path and Return), and
// the page says where the report went; the file is read back from the disk.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startShell, pageScripts, visibleButton as button } from "../support/webkit";

const harness = process.env.QM_API_HARNESS!;
let session: Awaited<ReturnType<typeof startShell>>;
before(async () => {
  session = await startShell(harness, { fakeBridge: null });
});
after(async () => {
  await session?.close();
});

// Generous limits: the back end answers from an ASan build on a loaded machine.
const { run, until } = pageScripts(() => session, 120_000);

const diagnosticsStatus = "document.querySelector('[role=status][aria-label=\"Diagnostics status\"]')";

const xdotool = (...args: string[]) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: session.display } }).toString();

// The dialog's window once it is mapped; the X tools are asked every 100 ms.
async function dialogWindow(): Promise<string> {
  const deadline = Date.now() + 120_000;
  while (Date.now() < deadline) {
    try {
      const found = xdotool("search", "--onlyvisible", "--name", "^Save diagnostics$").trim();
      if (found !== "") return found.split("\n")[0]!;
    } catch {
      // none yet: xdotool ends with 1
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("no Save diagnostics dialog");
}

async function openSettings(): Promise<void> {
  await until("document.querySelector('[role=tab]') || document.querySelector('form input')", "the page to start on the back end's start-up answer");
  if (await run<boolean>("return !document.querySelector('[role=tab]');")) {
    await run("const f = document.querySelector('form input'); f.value = 'Ann'; f.dispatchEvent(new Event('input', { bubbles: true }));");
    await run("document.querySelector('form button[type=submit]').click();");
    await until("document.querySelector('[role=tab]')", "the sections after the name was saved");
  }
  await run(`${button("Settings")}.click();`);
  await until(`${button("Export diagnostics")} && !${button("Export diagnostics")}.disabled`, "the Export diagnostics button");
}

test("a report saved where the user chose is named on the page and starts as a diagnostics report", async () => {
  await session.driver.get("qmapp://app/index.html");
  await openSettings();
  const folder = join(session.scratch, "chosen");
  mkdirSync(folder);
  const target = join(folder, "for-support.txt");

  await run(`${button("Export diagnostics")}.click();`);
  const dialog = await dialogWindow();
  xdotool("windowactivate", "--sync", dialog, "key", "--delay", "50", "ctrl+a");
  xdotool("type", "--delay", "30", target);
  xdotool("key", "--delay", "50", "Return");

  await until(`${diagnosticsStatus}?.textContent === "Saved as for-support.txt."`, "the page's Saved as line");
  const report = readFileSync(target, "utf8");
  assert.ok(report.startsWith("Quillmere diagnostics\n"), report.slice(0, 200));
  assert.ok(report.endsWith("\n"));
  assert.ok(Buffer.byteLength(report) <= 1_048_576);
  // Written through a temporary file beside it, which is gone.
  assert.deepEqual(readdirSync(folder), ["for-support.txt"]);
});
