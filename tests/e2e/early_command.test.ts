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
let copies: Copy[] = [];

before(async () => {
  net = await Net.create();
  names = await NameServer.start(`${net.subnet}.1`, { hold: true });
});

after(async () => {
  names?.release();
  try {
    for (const copy of copies) await copy.stop();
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

interface Seen {
  error?: string;
  appStatus: string | null;
  startup: { ok: boolean; value: unknown };
  refused: { ok: boolean; value: unknown };
  said: boolean;
}

// A fresh copy whose engine start is held; what its page saw and answered, asked as soon as it could.
async function askWhileHeld(attempt: number): Promise<{ copy: Copy; seen: Seen }> {
  names.hold();
  const askedBefore = names.asked.length;
  const copy = await Copy.start(`C${attempt}`, net, executable(), { nameServer: names.address, nameTimeoutS: 2 });
  copies.push(copy);
  await waitFor(() => names.asked.length > askedBefore, { limitMs: 30_000, what: "the engine start's first relay look-up", shown: () => `asked: ${names.asked.join(", ")}` });
  const firstLookUp = Date.now();
  await copy.page.element("(document.querySelector('form input') && document.querySelector('form button[type=submit]'))", "the welcome form", 20_000);
  const seen = (await copy.page.driver.executeAsyncScript(WHILE_STARTING)) as Seen;
  names.release();
  process.stderr.write(`attempt ${attempt}, ${Date.now() - firstLookUp} ms after the engine's first look-up: ${JSON.stringify(seen)}\n`);
  assert.equal(seen.error, undefined, `the page's script failed: ${seen.error}`);
  return { copy, seen };
}

const UNAVAILABLE = "Quillmere couldn't start its network. Restart the app to try again.";

test("a command sent while the engine starts is answered busy, and works once it is ready", async () =>
  reportingFailures(
    () => copies,
    async () => {
      // On a machine so loaded that the page comes up only after the engine start gave up at its bind limit
      // (the engine is then unavailable), or that the start gives up just after the page asked, the copy is
      // started again, twice at most; a last page that came up too late is checked against the answers for
      // a failed start instead.
      for (let attempt = 1; attempt <= 3; attempt++) {
        const { copy, seen } = await askWhileHeld(attempt);
        const last = attempt === 3;
        if (parsed(seen.startup.value)?.engine === "unavailable") {
          if (!last) {
            await copy.stop();
            continue;
          }
          process.stderr.write("the page came up only after the engine start had given up, three times: checked the failed start's answers\n");
          assert.equal(seen.appStatus, UNAVAILABLE);
          assert.deepEqual({ ok: seen.refused.ok, value: parsed(seen.refused.value) }, { ok: false, value: "networkUnavailable" }, `node_command: ${JSON.stringify(seen.refused)}`);
          assert.equal(seen.said, true, 'the page never said "Couldn\'t save your name. Try again."');
          return;
        }
        assert.equal(seen.appStatus, "Starting Quillmere…", "the page's start-up line");
        assert.equal(seen.startup.ok, true, `app_startup: ${JSON.stringify(seen.startup)}`);
        assert.equal(parsed(seen.startup.value).engine, "starting", `app_startup answered ${JSON.stringify(seen.startup.value)}`);
        assert.deepEqual({ ok: seen.refused.ok, value: parsed(seen.refused.value) }, { ok: false, value: "busy" }, `node_command while starting: ${JSON.stringify(seen.refused)}`);
        assert.equal(seen.said, true, 'the page never said "Couldn\'t save your name. Try again."');

        const page = copy.page;
        await page.until(`[ "", ${JSON.stringify(UNAVAILABLE)} ].includes(${statusText("App status")})`, "the engine ready or given up", 15_000);
        if ((await page.run<string>(`return ${statusText("App status")};`)) === UNAVAILABLE) {
          assert.ok(!last, "the engine start gave up at its bind limit just after the page had asked, three times");
          await copy.stop();
          continue;
        }
        await page.click("Continue");
        await page.until("document.querySelector('[role=tab]')", "the tabs after the name was saved", 15_000);
        const saved = await page.invoke("app_command", { cmd: { type: "getSettings" } });
        assert.equal(parsed(saved.value)?.settings?.name, "Cy", `getSettings: ${JSON.stringify(saved)}`);
        return;
      }
    },
  ));
