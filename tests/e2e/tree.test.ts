// Two viewers of one stream, one of them willing to pass streams on: B turns on "Help share streams" and
// watches A; C watches A's invite too. A feeds both itself (no viewer is made a parent: the streamer keeps
// every viewer on its own connection), so A's Viewers card lists both, each connected directly, and C's stage
// shows A's game. B then stops watching: A's card drops B, and C's picture goes on without a pause.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { type Copy, startCopies } from "./support/copy";
import { type Geometry, describeWindows, geometry, moveWindow, windowsNamed } from "./support/desktop";
import { GAME, Game } from "./support/game";
import { confirmWatch, copyInvite, goLive, moveMainWindow, pasteInvite, stageWindow, viewerRow } from "./support/flows";
import { Net } from "./support/net";
import { visibleText } from "./support/page";
import { executable } from "./support/paths";
import { reportingFailures } from "./support/report";
import { readCounters } from "./support/screen";
import { waitFor } from "./support/wait";

const A_NAME = "Ann";
const B_NAME = "Bo";
const C_NAME = "Cy";
// The longest a viewer's picture may stand still while another viewer leaves, on a loaded machine.
const LONGEST_STILL_MS = 5000;

let net: Net;
let a: Copy;
let b: Copy;
let c: Copy;
let game: Game;

const copies = () => [a, b, c];

before(async () => {
  net = await Net.create();
  [a, b, c] = (await startCopies(net, executable(), ["A", "B", "C"])) as [Copy, Copy, Copy];
  game = await reportingFailures(copies, () => Game.start(a));
});

after(async () => {
  try {
    await game?.stop();
    await Promise.all([a?.stop(), b?.stop(), c?.stop()]);
  } finally {
    await net?.destroy();
  }
});

// The shown switch of that label on the Settings tab, set on by a click when it is off.
async function switchOn(copy: Copy, label: string): Promise<void> {
  const named = `[...document.querySelectorAll('[role=switch]')].find((s) => s.offsetParent !== null && document.getElementById(s.getAttribute('aria-labelledby'))?.textContent === ${JSON.stringify(label)})`;
  await copy.page.openTab("Settings");
  const button = await copy.page.element(`(() => { const s = ${named}; return s && !s.disabled ? s : null; })()`, `the enabled "${label}" switch`);
  if ((await copy.page.run<string>(`return ${named}?.getAttribute('aria-checked');`)) !== "true") {
    await copy.page.run("arguments[0].scrollIntoView({ block: 'center' });", button);
    await button.click();
  }
  await copy.page.until(`${named}?.getAttribute('aria-checked') === "true"`, `"${label}" on`);
}

// The viewer's stage, holding one tile, at the screen's top left corner.
async function stageAtCorner(viewer: Copy): Promise<Geometry> {
  const window = await stageWindow(viewer, A_NAME, 30_000);
  await moveWindow(viewer.desktop.display, window, 0, 0);
  return waitFor(
    async () => {
      const where = await geometry(viewer.desktop.display, window);
      return where.x >= 0 && where.y >= 0 && where.x + where.width <= 1400 && where.width === GAME.width && where.height === GAME.height ? where : null;
    },
    { limitMs: 10_000, what: `${viewer.label}'s stage at the screen's corner`, shown: () => describeWindows(viewer.desktop.display) },
  );
}

test("B helps share streams and C watches A too: A feeds both; B leaves and C's picture goes on", async () =>
  reportingFailures(copies, async () => {
    await Promise.all([a.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000), c.page.enterName(C_NAME, 60_000)]);
    await Promise.all([moveMainWindow(a), moveMainWindow(b), moveMainWindow(c)]);
    await switchOn(b, "Help share streams");

    await goLive(a);
    const link = await copyInvite(a);
    await pasteInvite(b, link, A_NAME);
    await confirmWatch(b, A_NAME);
    await pasteInvite(c, link, A_NAME);
    await confirmWatch(c, A_NAME);

    // A's Viewers card lists both, C connected to A directly as B is (not "via Bo").
    for (const name of [B_NAME, C_NAME]) {
      await a.page.until(`${viewerRow(name)}?.textContent.includes("Direct")`, `${name} in the Viewers card, connected directly`);
    }

    const stage = await stageAtCorner(c);
    const first = await readCounters(c.desktop.display, stage, { forMs: 15_000, enough: 3 });
    assert.ok(first.readings.length >= 3, `C's stage showed ${first.readings.length} different counters in ${first.grabs} pictures over 15 s`);

    // B stops watching ("Remove" on its entry): its stage goes and A's card drops it; C's picture goes on.
    const watching = readCounters(c.desktop.display, stage, { forMs: 15_000 });
    const removed = Date.now();
    await b.page.click(`Remove ${A_NAME}`);
    await waitFor(async () => (await windowsNamed(b.desktop.display, A_NAME)).length === 0, { limitMs: 15_000, what: "B's stage to close", shown: () => describeWindows(b.desktop.display) });
    await a.page.until(`!${viewerRow(B_NAME)} && ${viewerRow(C_NAME)}`, `${B_NAME} gone from the Viewers card, ${C_NAME} still in it`, 15_000);
    const seen = await watching;
    const numbers = seen.readings.map((r) => r.number);
    const times = [removed, ...seen.readings.map((r) => r.at)];
    const longest = Math.max(...times.slice(1).map((at, i) => at - times[i]!));
    process.stderr.write(`C's stage after B's Remove: ${numbers.join(" ")} (${seen.grabs} pictures, ${seen.unreadable} unreadable); longest still ${longest} ms\n`);
    assert.ok(numbers.length >= 5, `C's stage showed ${numbers.length} different counters in the 15 s after B left (${seen.grabs} pictures)`);
    for (let i = 1; i < numbers.length; i++) assert.ok(numbers[i]! > numbers[i - 1]!, `C's stage went from ${numbers[i - 1]} to ${numbers[i]}`);
    assert.ok(longest <= LONGEST_STILL_MS, `C's picture stood still for ${longest} ms while B left: ${JSON.stringify(seen.readings)}`);
    await c.page.until(visibleText(`Watching ${A_NAME}.`), `"Watching ${A_NAME}." still`);
  }));
