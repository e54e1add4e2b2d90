// The Watch and Settings tabs in WebKitGTK, in the application's own window on the fake bridge: add and confirm a stream, pick a layout, save
// one under a cleaned name, change a setting, record the pause shortcut from X key events (xdotool, and a
// German layout through setxkbmap: the physical key counts), and removal up to "Removing…".
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";
import { type WebKitSession, startShell, pageScripts, visibleButton as button } from "../support/webkit";

let session: WebKitSession;
before(async () => {
  session = await startShell(process.env.QM_API_HARNESS!);
});
after(async () => {
  if (session) execFileSync("setxkbmap", ["-display", session.display, "us"]);
  await session?.close();
});

const { run, until } = pageScripts(() => session, 10_000);

const push = (event: string, payload: unknown) => run("window.__fake.push(arguments[0], arguments[1]);", event, payload);
const appSent = (type: string) => run<Record<string, unknown>[]>("return window.__fake.appSent(arguments[0]);", type);
const sent = (type: string) => run<Record<string, unknown>[]>("return window.__fake.sent(arguments[0]);", type);
const visibleText = (t: string) => `document.body.innerText.includes(${JSON.stringify(t)})`;
const type = (selector: string, value: string) =>
  run("const f = document.querySelector(arguments[0]); f.focus(); f.value = arguments[1]; f.dispatchEvent(new Event('input', { bubbles: true }));", selector, value);
const key = (...keys: string[]) => execFileSync("xdotool", ["key", "--clearmodifiers", ...keys], { env: { ...process.env, DISPLAY: session.display } });

async function openPage(): Promise<void> {
  await session.driver.get("qmapp://app/index.html");
  await until("window.__fake", "the fake bridge");
  await run("sessionStorage.setItem('qm-startup', JSON.stringify({ name: 'Ann', engine: 'ready', gameAudioSupported: true }));");
  await session.driver.navigate().refresh();
  await until("document.querySelector('[role=tab]')", "the sections");
}

test("add and confirm a stream, pick a layout, save it under a cleaned name", async () => {
  await openPage();
  await run(`${button("Watch")}.click();`);
  const payload = "A".repeat(80);
  await type('input[placeholder="quillmere://join/…"]', `  quillmere://join/${payload}  `);
  await run(`${button("Add stream")}.click();`);
  await until("window.__fake.sent('addWatch').length === 1", "addWatch");
  assert.deepEqual(await sent("addWatch"), [{ type: "addWatch", invite: `quillmere://join/${payload}` }]);
  await push("node-event", { type: "watchStatus", watchId: "w1", state: "confirming", streamerName: "Bo", fingerprint: "ABCD-EFGH-JKMN", knownStreamer: { type: "new" } });
  await until("document.querySelector('[role=dialog]')", "the confirmation");
  await run("[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === 'Watch').click();");
  await until("!document.querySelector('[role=dialog]')", "the dialog to close");
  assert.deepEqual(await sent("confirmWatch"), [{ type: "confirmWatch", watchId: "w1", customRelayConsent: null }]);

  await push("node-event", { type: "watching", watches: ["w1", "w2"].map((id) => ({ watchId: id, state: "watching", streamerName: id, fingerprint: "ABCD-EFGH-JKMN", volume: 50 })) });
  await until("document.querySelector('[role=radio][data-value=spotlight]')", "the layout picker");
  await run("document.querySelector('[role=radio][data-value=spotlight]').click();");
  await until("window.__fake.sent('setLayout').length === 1", "setLayout");
  const [layout] = await sent("setLayout");
  assert.deepEqual((layout!.layout as any).tiles.map((t: any) => [t.watchId, t.rect.w]), [["w1", 0.75], ["w2", 0.25]]);

  await run("window.__fake.scriptApp('listLayouts', () => window.__fakeOutcomes.answer({ type: 'layouts', layouts: [], defaultLayout: null }));");
  await run("window.__fake.scriptApp('saveLayout', (a) => window.__fakeOutcomes.answer({ type: 'layouts', layouts: [a.cmd.layout], defaultLayout: null }));");
  await run(`${button("Saved layouts")}.click();`);
  await until(visibleText("No saved layouts yet."), "the empty list");
  const field = "input.input:not([placeholder])";
  await type(field, "ＡＢＣＤ\u2010１２３４\u2212efgh");
  await run(`${button("Save layout")}.click();`);
  await until(visibleText("That name can't be used. Try another one."), "the fingerprint-shaped name refused");
  await type(field, "  Late\u3000 \u00a0night\u200b  ");
  await run(`${button("Save layout")}.click();`);
  await until(visibleText("Saved Late night."), "the saved layout");
  assert.equal(((await appSent("saveLayout"))[0]!.layout as any).name, "Late night");
});

test("a setting, and the pause shortcut from X key events on two layouts", async () => {
  await openPage();
  await run(`${button("Settings")}.click();`);
  await until("document.querySelector('[role=switch]') && " + visibleText("Join sounds"), "the settings");
  await run("[...document.querySelectorAll('[role=switch]')].find((s) => document.getElementById(s.getAttribute('aria-labelledby')).textContent === 'Join sounds').click();");
  await until("window.__fake.appSent('updateSettings').length === 1", "updateSettings");
  assert.deepEqual((await appSent("updateSettings"))[0]!.patch, { joinSounds: false });

  const record = async () => {
    await run(`${button("Change shortcut")}.click();`);
    await until("document.activeElement && document.activeElement.textContent === 'Press the new shortcut…'", "recording");
  };
  await record();
  key("ctrl+shift+b");
  await until("window.__fake.appSent('updateSettings').length === 2", "the shortcut");
  assert.deepEqual((await appSent("updateSettings"))[1]!.patch, { pauseHotkey: "Ctrl+Shift+B" });

  execFileSync("setxkbmap", ["-display", session.display, "de"]);
  await record();
  key("shift+b");
  await until(visibleText("That shortcut can't be used."), "the refusal");
  key("ctrl+z");
  await until("window.__fake.appSent('updateSettings').length === 3", "the shortcut on the German layout");
  assert.deepEqual((await appSent("updateSettings"))[2]!.patch, { pauseHotkey: "Ctrl+Y" });
  execFileSync("setxkbmap", ["-display", session.display, "us"]);
});

test("removal up to Removing…", async () => {
  await openPage();
  await run(
    "window.__fake.scriptApp('prepareRemoval', () => { setTimeout(() => window.__fake.push('app-event', arguments[0]), 0); return window.__fakeOutcomes.answer({ type: 'done' }); });" +
      "window.__fake.scriptApp('removeFromPc', () => window.__fakeOutcomes.answer({ type: 'done' }));",
    {
      type: "removalReady",
      token: "0123456789abcdef0123456789abcdef",
      preview: { registry: [{ target: "startupEntry", action: { type: "delete" } }], exeLeftovers: [], dataFolders: [], firewall: { ownRules: 0, stalePaths: [], staleMore: 0, offer: "manual" } },
    },
  );
  await run(`${button("Settings")}.click();`);
  await until(button("Remove from this PC…"), "the About card");
  await run(`${button("Remove from this PC…")}.click();`);
  await until(visibleText("Start at login entry: will be removed."), "the preview");
  await type("[role=dialog] input", " REMOVE ");
  await run(`${button("Remove from this PC")}.click();`);
  await until(visibleText("Removing… Quillmere closes when it's done and shows what was removed."), "Removing…");
  assert.deepEqual(await appSent("removeFromPc"), [{ type: "removeFromPc", confirm: true, token: "0123456789abcdef0123456789abcdef", firewallContinue: false }]);
});
