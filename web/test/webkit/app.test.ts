// The page against the application's own back end in WebKitGTK: quillmere-api-harness starts the application
// as the program does (real stores in a fresh data folder under a temporary HOME, the command API, the bridge)
// with the embedded page and its policy, and lets WebKitWebDriver drive its window. The first run's name is
// saved through the engine, a setting changed on the page is stored and read back after a reload, and the
// removal dialog shows the back end's answer.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { type WebKitSession, startShell } from "../support/webkit";

const harness = process.env.QM_API_HARNESS!;
let session: WebKitSession;
before(async () => {
  session = await startShell(harness, { fakeBridge: null });
});
after(async () => {
  await session?.close();
});

async function run<T>(script: string, ...args: unknown[]): Promise<T> {
  return session.driver.executeScript(script, ...args) as Promise<T>;
}

// Generous limits: the back end's first answers come from an ASan build on a loaded machine.
async function until(condition: string, what: string, timeoutMs = 60_000): Promise<void> {
  try {
    await session.driver.wait(async () => run<boolean>(`return !!(${condition});`), timeoutMs);
  } catch (error) {
    const shown = await run<string>("return document.body.innerText;").catch(() => "(no page)");
    throw new Error(`waiting for ${what}: ${(error as Error).message}; the page shows: ${shown}`);
  }
}

const button = (label: string) => `[...document.querySelectorAll('button')].find((b) => b.textContent === ${JSON.stringify(label)} && b.offsetParent !== null)`;
const visibleText = (t: string) => `document.body.innerText.includes(${JSON.stringify(t)})`;
const joinSounds = "[...document.querySelectorAll('[role=switch]')].find((s) => document.getElementById(s.getAttribute('aria-labelledby'))?.textContent === 'Join sounds')";

// A fresh data folder has no name yet: the welcome form saves one through the engine and reads it back.
async function openSettings(): Promise<void> {
  await until("document.querySelector('[role=tab]') || document.querySelector('form input')", "the page to start on the back end's start-up answer");
  if (await run<boolean>("return !document.querySelector('[role=tab]');")) {
    await run("const f = document.querySelector('form input'); f.value = 'Ann'; f.dispatchEvent(new Event('input', { bubbles: true }));");
    await run("document.querySelector('form button[type=submit]').click();");
    await until("document.querySelector('[role=tab]')", "the sections after the name was saved");
  }
  await run(`${button("Settings")}.click();`);
  await until(joinSounds, "the settings from the back end");
}

test("a setting changed on the page is stored by the application and read back after a reload", async () => {
  await session.driver.get("qmapp://app/index.html");
  await openSettings();
  assert.equal(await run(`return ${joinSounds}.getAttribute('aria-checked');`), "true");
  await run(`${joinSounds}.click();`);
  await until(`${joinSounds}.getAttribute('aria-checked') === 'false' && !${joinSounds}.disabled`, "the saved setting");

  await session.driver.navigate().refresh();
  await openSettings();
  assert.equal(await run(`return ${joinSounds}.getAttribute('aria-checked');`), "false");
});

test("the removal dialog shows the back end's answer to prepareRemoval", async () => {
  await session.driver.get("qmapp://app/index.html");
  await openSettings();
  await run(`${button("Remove from this PC…")}.click();`);
  await until(visibleText("Removing Quillmere from this PC isn't available in this version yet."), "the back end's notAvailable");
  assert.equal(await run(`return !!${button("Check again")};`), false);
});
