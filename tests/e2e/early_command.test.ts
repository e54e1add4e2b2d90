// A page that asks before the engine has started: the copy's name server holds the engine start's relay
// look-ups unanswered, so the engine is still starting when the user saves a name. The page hears "busy"
// at once (the engine's answer while it starts), says so in its own words, and once the look-ups are
// answered the engine becomes ready and the same name saves.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Copy } from "./support/copy";
import { NameServer } from "./support/dns";
import { Net } from "./support/net";
import { statusText } from "./support/page";
import { executable } from "./support/paths";
import { reportingFailures } from "./support/report";
import { waitFor } from "./support/wait";

let net: Net;
let names: NameServer;
let copy: Copy;

before(async () => {
  net = await Net.create();
  names = await NameServer.start(`${net.subnet}.1`, { hold: true });
  copy = await Copy.start("C", net, executable(), { nameServer: names.address, nameTimeoutS: 2 });
});

after(async () => {
  names?.release();
  try {
    await copy?.stop();
  } finally {
    names?.close();
    await net?.destroy();
  }
});

const parsed = (value: unknown) => (typeof value === "string" ? (() => { try { return JSON.parse(value); } catch { return value; } })() : value);

// Everything the user and the page do while the engine starts, in one script of the page's own: the engine
// start gives up after its bind limit (5 s from its first look-up), so the page must ask within it.
const WHILE_STARTING = `
  const done = arguments[arguments.length - 1];
  const started = performance.now();
  const settle = (promise) => promise.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
  (async () => {
    const appStatus = document.querySelector('[role=status][aria-label="App status"]')?.textContent ?? null;
    const startup = await settle(window.__qm.invoke("app_startup"));
    const refused = await settle(window.__qm.invoke("node_command", { cmd: { type: "setName", name: "Cy" } }));
    const field = document.querySelector("form input");
    field.value = "Cy";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    await new Promise((resolve) => setTimeout(resolve, 0));
    document.querySelector("form button[type=submit]").click();
    let said = false;
    while (!said && performance.now() - started < 3000) {
      await new Promise((resolve) => setTimeout(resolve, 20));
      said = document.body.innerText.includes("Couldn't save your name. Try again.");
    }
    done({ appStatus, startup, refused, said, ms: Math.round(performance.now() - started) });
  })().catch((error) => done({ error: String(error) }));
`;

test("a command sent while the engine starts is answered busy, and works once it is ready", async () =>
  reportingFailures(
    () => [copy],
    async () => {
      const page = copy.page;
      await waitFor(() => names.asked.length > 0, { limitMs: 30_000, what: "the engine start's first relay look-up", shown: () => `asked: ${names.asked.join(", ")}` });
      const firstLookUp = Date.now();
      await page.element("(document.querySelector('form input') && document.querySelector('form button[type=submit]'))", "the welcome form", 10_000);
      const seen = (await page.driver.executeAsyncScript(WHILE_STARTING)) as Record<string, any>;
      names.release();
      process.stderr.write(`while the engine started (${Date.now() - firstLookUp} ms after its first look-up): ${JSON.stringify(seen)}\n`);

      assert.equal(seen.error, undefined, `the page's script failed: ${seen.error}`);
      assert.equal(seen.appStatus, "Starting Quillmere…", "the page's start-up line");
      assert.equal(seen.startup.ok, true, `app_startup: ${JSON.stringify(seen.startup)}`);
      assert.equal(parsed(seen.startup.value).engine, "starting", `app_startup answered ${JSON.stringify(seen.startup.value)}`);
      assert.deepEqual({ ok: seen.refused.ok, value: parsed(seen.refused.value) }, { ok: false, value: "busy" }, `node_command while starting: ${JSON.stringify(seen.refused)}`);
      assert.equal(seen.said, true, 'the page never said "Couldn\'t save your name. Try again."');

      await page.until(`${statusText("App status")} === ""`, "the engine ready (no start-up line)", 15_000);
      await page.click("Continue");
      await page.until("document.querySelector('[role=tab]')", "the tabs after the name was saved", 15_000);
      const saved = await page.invoke("app_command", { cmd: { type: "getSettings" } });
      assert.equal(parsed(saved.value)?.settings?.name, "Cy", `getSettings: ${JSON.stringify(saved)}`);
    },
  ));
