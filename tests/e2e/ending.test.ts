// How a watch ends, and what each side says then: A goes live on the game's window and B watches it. A stops:
// B's Watch tab says so and its stage lets A's tile go. A's program is killed: B says it lost the connection,
// and once A is started again and live with a new invite, B watches again. B's program is killed: A's Viewers
// card lets B go. A's sound server dies: the picture goes on and A's page says that the sound failed.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Copy, startCopies } from "./support/copy";
import { SCREEN, describeWindows, geometry, moveWindow, windowsNamed } from "./support/desktop";
import { GAME, Game } from "./support/game";
import { confirmWatch, copyInvite, goLive, moveMainWindow, pasteInvite, stageWindow, stopStream, viewerRow } from "./support/flows";
import { Net } from "./support/net";
import { visibleText } from "./support/page";
import { executable } from "./support/paths";
import { reportingFailures } from "./support/report";
import { grab, readCounter, readCounters } from "./support/screen";
import { waitFor } from "./support/wait";

const A_NAME = "Ann";
const B_NAME = "Bo";

let net: Net;
let a: Copy;
let b: Copy;
// The copies started again after a kill (same folders), stopped before the first ones.
let restarted: Copy[] = [];
let game: Game;
// The copies now running for A and B.
let liveA: Copy;
let liveB: Copy;
const copies = () => [liveA ?? a, liveB ?? b];

before(async () => {
  net = await Net.create();
  [a, b] = (await startCopies(net, executable(), ["A", "B"])) as [Copy, Copy];
  [liveA, liveB] = [a, b];
  // The game's pictures on a clock of their own: they go on when A's sound server dies.
  game = await reportingFailures(copies, () => Game.start(a, GAME, { clock: "external" }));
  await reportingFailures(copies, async () => {
    await Promise.all([a.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000)]);
    await Promise.all([moveMainWindow(a), moveMainWindow(b)]);
  });
});

after(async () => {
  try {
    await game?.stop();
    for (const copy of restarted.reverse()) await copy.stop();
    await Promise.all([a?.stop(), b?.stop()]);
  } finally {
    await net?.destroy();
  }
});

// A live (again) with a new invite, and B watching it from that invite.
async function watchAnew(previous = ""): Promise<string> {
  await goLive(liveA);
  const link = await copyInvite(liveA, previous);
  await pasteInvite(liveB, link, A_NAME);
  await confirmWatch(liveB, A_NAME, 45_000);
  await stageWindow(liveB, A_NAME);
  return link;
}

// The same copy's program started again on its folder, desktop and sound server, driven anew.
async function startAgain(copy: Copy): Promise<Copy> {
  const again = await Copy.start(copy.label, net, executable(), { sharing: copy });
  restarted.push(again);
  await again.page.until("document.querySelector('[role=tab]')", "its tabs (the name kept)", 60_000);
  await moveMainWindow(again);
  return again;
}

// The counters read from the viewer's stage (four, or as many as 15 s give), the stage moved to the screen's left first (clear of
// the main window, which would hide a part of the counter).
async function stageCounters(viewer: Copy): Promise<number[]> {
  const stage = await stageWindow(viewer, A_NAME);
  await moveWindow(viewer.desktop.display, stage, 0, 0);
  const tile = await waitFor(
    async () => {
      const where = await geometry(viewer.desktop.display, stage);
      return where.x >= 0 && where.y >= 0 && where.x + where.width <= SCREEN.width - 500 ? where : null;
    },
    { limitMs: 5000, what: `${viewer.label}'s stage on the screen's left`, shown: () => describeWindows(viewer.desktop.display) },
  );
  const seen = await readCounters(viewer.desktop.display, tile, { forMs: 15_000, enough: 4 });
  const counters = seen.readings.map((reading) => reading.number);
  const drawn = readCounter(await grab(a.desktop.display, game.at));
  process.stderr.write(`${viewer.label}'s stage showed ${counters.join(" ")} (${seen.grabs} pictures, ${seen.unreadable} unreadable); A's game now draws ${drawn}\n`);
  return counters;
}

let link = "";

test("A stops: B's Watch tab says A stopped streaming and its stage lets A's tile go", async () =>
  reportingFailures(copies, async () => {
    link = await watchAnew();
    await stopStream(liveA);
    const stopped = Date.now();
    await liveB.page.until(visibleText(`${A_NAME} stopped streaming.`), `"${A_NAME} stopped streaming."`, 10_000);
    await waitFor(async () => (await windowsNamed(liveB.desktop.display, A_NAME)).length === 0, {
      limitMs: 10_000 - (Date.now() - stopped),
      what: `B's stage to let go of ${A_NAME}'s tile (no window titled with ${A_NAME}'s name)`,
      shown: () => describeWindows(liveB.desktop.display),
    });
    process.stderr.write(`B showed the end ${((Date.now() - stopped) / 1000).toFixed(1)} s after A's Stop\n`);
  }));

test("B is killed mid-watch: A's Viewers card lets B go", async () =>
  reportingFailures(copies, async () => {
    link = await watchAnew(link);
    await liveA.page.until(viewerRow(B_NAME), `${B_NAME} in the Viewers card`, 20_000);
    await liveB.killProgram("SIGKILL");
    const killed = Date.now();
    await liveA.page.until(`!${viewerRow(B_NAME)}`, `the Viewers card without ${B_NAME} (the connection's 10 s idle time and a margin)`, 25_000);
    process.stderr.write(`A's Viewers card dropped B ${((Date.now() - killed) / 1000).toFixed(1)} s after B was killed\n`);
    liveB = await startAgain(b);
    await stopStream(liveA);
  }));

test("A is killed mid-stream: B says it lost the connection; A started again watches anew", async () =>
  reportingFailures(copies, async () => {
    link = await watchAnew(link);
    await liveA.killProgram("SIGKILL");
    const killed = Date.now();
    // The connection's idle time (10 s), then up to three reconnects 1, 2 and 4 s apart, each dial given up.
    await liveB.page.until(visibleText(`Lost the connection to ${A_NAME}.`), `"Lost the connection to ${A_NAME}."`, 90_000);
    process.stderr.write(`B said it lost the connection ${((Date.now() - killed) / 1000).toFixed(1)} s after A was killed\n`);
    liveA = await startAgain(a);
    link = await watchAnew(link);
    const counters = await stageCounters(liveB);
    assert.ok(counters.length >= 3, `B's stage showed ${counters.join(" ")} after A's restart`);
  }));

test("A's sound server dies mid-stream: the picture goes on and A's page says the sound failed", async () =>
  reportingFailures(copies, async () => {
    const daemon = a.sound.children.find((child) => child.name === "pulseaudio")!;
    daemon.process.kill("SIGKILL");
    await daemon.ended;
    await liveA.page.until(visibleText("Couldn't capture audio. Check your sound device and try again."), "the audio failure", 30_000);
    const counters = await stageCounters(liveB);
    assert.ok(counters.length >= 3, `B's stage showed ${counters.join(" ")} after A's sound server died`);
    for (let i = 1; i < counters.length; i++) assert.ok(counters[i]! > counters[i - 1]!, `B's stage went from ${counters[i - 1]} to ${counters[i]}`);
  }));
