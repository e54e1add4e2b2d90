// The Watch tab against the application's own back end in WebKitGTK: quillmere-api-harness starts the
// application as the program does, with the engine's viewer side replaced by a stand-in that follows a script
// of watch states (no streamer can be reached from the test), so that the invites, the confirmations and the
// layout go through the real command route, engine and event bridge. The stand-in writes each command that
// reached it to `engine-commands` in the harness's temporary folder.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startShell, pageScripts, visibleButton as button } from "../support/webkit";

const STREAMERS = [
  { name: "Bo", fingerprint: "ABCD-EFGH-JKMN", known: "new", afterConfirm: ["connecting", "watching"] },
  { name: "Cy", fingerprint: "PQRS-TVWX-YZ01", known: "known", afterConfirm: ["connecting", "watching"] },
];

const scriptFolder = mkdtempSync(join(tmpdir(), "qm-stand-in-viewer-"));
let session: Awaited<ReturnType<typeof startShell>>;
before(async () => {
  const script = join(scriptFolder, "script.json");
  writeFileSync(script, JSON.stringify({ streamers: STREAMERS }));
  session = await startShell(process.env.QM_API_HARNESS!, { fakeBridge: null, args: [`--stand-in-viewer=${script}`] });
});
after(async () => {
  await session?.close();
  rmSync(scriptFolder, { recursive: true, force: true });
});

// Generous limits: the back end answers from an ASan build on a loaded machine.
const { run, until } = pageScripts(() => session, 60_000);

// The watch commands the stand-in received, once `count` of them have come (the file is appended line by
// line; the start-up's share-streams setting also reaches the viewer side and is left out).
async function engineCommands(count: number): Promise<Record<string, unknown>[]> {
  const file = join(session.scratch, "engine-commands");
  let commands: Record<string, unknown>[] = [];
  for (let i = 0; i < 600 && commands.length < count; i++) {
    try {
      commands = readFileSync(file, "utf8").split("\n").filter((line) => line !== "").map((line) => JSON.parse(line));
      commands = commands.filter((command) => command.type !== "command");
    } catch {
      // not written yet
    }
    if (commands.length < count) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return commands;
}

const dialogButton = (label: string) => `[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === ${JSON.stringify(label)})`;
const inviteField = 'input[placeholder="quillmere://join/…"]';

async function addAndConfirm(invite: string, streamer: string): Promise<void> {
  await run("const f = document.querySelector(arguments[0]); f.focus(); f.value = arguments[1]; f.dispatchEvent(new Event('input', { bubbles: true }));", inviteField, `  ${invite}  `);
  await run(`${button("Add stream")}.click();`);
  await until(`document.querySelector('[role=dialog]') && document.querySelector('[role=dialog]').textContent.includes(${JSON.stringify(streamer)}) && ${dialogButton("Watch")}`, `the confirmation for ${streamer}`);
  await run(`${dialogButton("Watch")}.click();`);
  await until("!document.querySelector('[role=dialog]')", "the dialog to close");
}

test("add and confirm two streams, then pick a layout, through the application's engine", async () => {
  await session.driver.get("qmapp://app/index.html");
  await until("document.querySelector('[role=tab]') || document.querySelector('form input')", "the page to start on the back end's start-up answer");
  if (await run<boolean>("return !document.querySelector('[role=tab]');")) {
    await run("const f = document.querySelector('form input'); f.value = 'Ann'; f.dispatchEvent(new Event('input', { bubbles: true }));");
    await run("document.querySelector('form button[type=submit]').click();");
    await until("document.querySelector('[role=tab]')", "the sections after the name was saved");
  }
  await run(`${button("Watch")}.click();`);
  await until(`document.querySelector(${JSON.stringify(inviteField)})`, "the Watch tab");

  const first = `quillmere://join/${"A".repeat(80)}`;
  const second = `quillmere://join/${"B".repeat(80)}`;
  await addAndConfirm(first, "Bo");
  await addAndConfirm(second, "Cy");
  assert.deepEqual(await engineCommands(4), [
    { type: "addWatch", invite: first },
    { type: "confirmWatch", watchId: "w1", customRelayConsent: null },
    { type: "addWatch", invite: second },
    { type: "confirmWatch", watchId: "w2", customRelayConsent: null },
  ]);

  const spotlight = "document.querySelector('[role=radio][data-value=spotlight]')";
  await until(spotlight, "the layout picker for two streams on the stage");
  await run(`${spotlight}.click();`);
  const commands = await engineCommands(5);
  assert.equal(commands.length, 5);
  assert.deepEqual(commands[4], {
    type: "setLayout",
    tiles: [
      { watchId: "w1", rect: [0, 0, 0.75, 1], z: 0, visible: true },
      { watchId: "w2", rect: [0.75, 0, 0.25, 1], z: 0, visible: true },
    ],
  });
  // The engine's layout event, read back by the page, keeps the preset picked.
  await until(`${spotlight}.getAttribute('aria-checked') === 'true'`, "spotlight picked");
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(await run(`return ${spotlight}.getAttribute('aria-checked');`), "true");
  assert.equal(await run(`return document.body.innerText.includes("You arranged the streams yourself.");`), false);
});
