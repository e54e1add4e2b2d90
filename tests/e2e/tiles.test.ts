// Watching two friends at once: B adds A's and D's invites on its Watch tab and watches both as two tiles of
// one stage window. The games differ in their counters (D's starts at 30000) and their tones (440 and 660 Hz),
// so each tile's numbers say whose game it shows and B's recording holds both tones once the user turns on
// the sound of both tiles (with two tiles and no focus the player mutes both). A layout picked and saved on
// B's Watch tab is still in B's saved layouts after B's program is closed and started again, and using it on
// the two watches again arranges the stage the same way.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Copy, startCopies } from "./support/copy";
import { type Geometry, describeWindows, geometry, moveWindow, windowsNamed } from "./support/desktop";
import { GAME, Game } from "./support/game";
import { confirmWatch, copyInvite, goLive, moveMainWindow, pasteInvite, stageWindow } from "./support/flows";
import { Net } from "./support/net";
import { visibleText } from "./support/page";
import { executable } from "./support/paths";
import { type Child } from "./support/processes";
import { reportingFailures } from "./support/report";
import { grab, readCounter, readCounterBlocks, readCounters } from "./support/screen";
import { record } from "./support/sound";
import { type Component, type Tone, measureComponent, measureTone } from "./support/tone";
import { waitFor } from "./support/wait";

const A_NAME = "Ann";
const B_NAME = "Bo";
const D_NAME = "Dee";
const D_LOOK = { tone: 660, counterFrom: 30_000 };
const LAYOUT_NAME = "Ann big";
// How far from its streamer's a tone at B may be: the player's 4 % steering and a little, and 3 dB; and in
// how many of the recording's 50 ms windows it must sound at least. A player of two tiles on a loaded machine
// starves: at a load of 70 on 8 cores both tones sounded in a third to a half of the windows, 2 dB softer
// (the windows a gap cuts into count), where a silent tile sounds in none.
const PITCH = 0.05;
const LEVEL_DB = 3;
const SOUNDING = 0.25;

let net: Net;
let a: Copy;
let b: Copy;
let d: Copy;
let again: Copy | null = null;
let games: Game[] = [];
let linkA = "";
let linkD = "";
let stageOfB: Geometry | null = null;

const copies = () => [a, b, d, ...(again ? [again] : [])];

before(async () => {
  net = await Net.create();
  [a, b, d] = (await startCopies(net, executable(), ["A", "B", "D"])) as [Copy, Copy, Copy];
  games = await reportingFailures(copies, () => Promise.all([Game.start(a), Game.start(d, GAME, D_LOOK)]));
});

after(async () => {
  try {
    await Promise.all(games.map((game) => game.stop()));
    await again?.stop();
    await Promise.all([a?.stop(), b?.stop(), d?.stop()]);
  } finally {
    await net?.destroy();
  }
});

const isA = (number: number) => number < D_LOOK.counterFrom;
const isD = (number: number) => number >= D_LOOK.counterFrom;

// Where a tile at (x, y, w, h) of the stage (fractions of its client area) draws a 1280x720 game: fitted to
// the tile's size with its aspect kept, centred, the rest black.
function pictureIn(stage: Geometry, x: number, y: number, w: number, h: number): Geometry {
  const left = Math.round(x * stage.width);
  const top = Math.round(y * stage.height);
  const width = Math.round((x + w) * stage.width) - left;
  const height = Math.round((y + h) * stage.height) - top;
  const scale = Math.min(width / GAME.width, height / GAME.height);
  const drawnWidth = Math.min(Math.round(GAME.width * scale), width);
  const drawnHeight = Math.min(Math.round(GAME.height * scale), height);
  return {
    x: stage.x + left + Math.floor((width - drawnWidth) / 2),
    y: stage.y + top + Math.floor((height - drawnHeight) / 2),
    width: drawnWidth,
    height: drawnHeight,
  };
}

// The counters that one area of B's stage shows for a while: at least three, each above the one before,
// all of them of one game's numbers.
// What the streamer's own screen showed meanwhile is printed beside it, to tell a stalled game from a
// stalled stream.
async function risingIn(display: string, area: Geometry, whose: string, belongs: (n: number) => boolean): Promise<number[]> {
  const streamer = whose === A_NAME ? { copy: a, game: games[0]! } : { copy: d, game: games[1]! };
  const drawn = () => grab(streamer.copy.desktop.display, streamer.game.at).then(readCounter, () => null);
  const before = await drawn();
  // Up to 30 s: on a loaded machine a tile's picture now and then stands still for ten seconds or more.
  const seen = await readCounters(display, area, { forMs: 30_000, enough: 8 });
  const numbers = seen.readings.map((r) => r.number);
  const told = `${whose}'s tile at ${JSON.stringify(area)} showed ${numbers.join(" ")} (${seen.grabs} pictures, ${seen.unreadable} unreadable) while ${whose}'s screen went from ${before} to ${await drawn()}`;
  process.stderr.write(`${told}\n`);
  assert.ok(numbers.length >= 3, `${told}: fewer than 3 different counters in 30 s`);
  assert.ok(numbers.every(belongs), `${whose}'s tile at ${JSON.stringify(area)} showed another game's numbers: ${numbers.join(" ")}`);
  for (let i = 1; i < numbers.length; i++) assert.ok(numbers[i]! > numbers[i - 1]!, `${whose}'s tile went from ${numbers[i - 1]} to ${numbers[i]}`);
  return numbers;
}

// Two tiles side by side, each fitted into its half of the stage: the automatic grid puts them in the order
// the player made them, and a watch that connects again gets a new tile, so either side may be A's. Each
// side's counters rise and are one game's, one side A's and the other D's; their numbers by name.
async function sideBySide(viewer: Copy, stage: Geometry): Promise<Record<string, number[]>> {
  const left = pictureIn(stage, 0, 0, 0.5, 1);
  const right = pictureIn(stage, 0.5, 0, 0.5, 1);
  const peek = await readCounters(viewer.desktop.display, left, { forMs: 15_000, enough: 1 });
  assert.ok(peek.readings.length === 1, `no counter on the left half of ${viewer.label}'s stage within 15 s (${peek.grabs} pictures)`);
  const [leftName, rightName] = isA(peek.readings[0]!.number) ? [A_NAME, D_NAME] : [D_NAME, A_NAME];
  const belongs = (name: string) => (name === A_NAME ? isA : isD);
  return {
    [leftName]: await risingIn(viewer.desktop.display, left, leftName, belongs(leftName)),
    [rightName]: await risingIn(viewer.desktop.display, right, rightName, belongs(rightName)),
  };
}

// The stage window moved to the screen's top left corner, at its 1280x720 client size.
async function stageAtCorner(viewer: Copy, window: number): Promise<Geometry> {
  await moveWindow(viewer.desktop.display, window, 0, 0);
  return waitFor(
    async () => {
      const where = await geometry(viewer.desktop.display, window);
      return where.x >= 0 && where.y >= 0 && where.x + where.width <= 1400 && where.width === GAME.width && where.height === GAME.height ? where : null;
    },
    { limitMs: 10_000, what: `${viewer.label}'s stage at the screen's corner at ${GAME.width}x${GAME.height}`, shown: () => describeWindows(viewer.desktop.display) },
  );
}

// B watches A, then D: the stage window is found while it holds A's tile alone (it then carries A's name; with
// two tiles it is titled "Quillmere", as the main window is).
async function watchBoth(viewer: Copy): Promise<Geometry> {
  await pasteInvite(viewer, linkA, A_NAME);
  await confirmWatch(viewer, A_NAME);
  const stage = await stageAtCorner(viewer, await stageWindow(viewer, A_NAME, 30_000));
  await pasteInvite(viewer, linkD, D_NAME);
  await confirmWatch(viewer, D_NAME);
  return stage;
}

// The tile controls' switch of that label for the watch of `name` (its row's "Controls for …" group).
const tileSwitch = (name: string, label: string) =>
  `[...(document.querySelector('[role=group][aria-label=${JSON.stringify(`Controls for ${name}`)}]')?.querySelectorAll('[role=switch]') ?? [])].find((s) => document.getElementById(s.getAttribute('aria-labelledby'))?.textContent === ${JSON.stringify(label)})`;

// Clicks an element of the page once it exists, brought into view first as a user scrolls to it.
async function clickInView(copy: Copy, expression: string, what: string): Promise<void> {
  const element = await copy.page.element(expression, what);
  await copy.page.run("arguments[0].scrollIntoView({ block: 'center' });", element);
  await element.click();
}

const shownButton = (label: string, within = "document") =>
  `[...(${within})?.querySelectorAll('button') ?? []].find((b) => b.textContent.trim() === ${JSON.stringify(label)} && b.offsetParent !== null && !b.disabled)`;
const savedEntry = (name: string) =>
  `[...(document.querySelector('ul[aria-label="Saved layouts"]')?.querySelectorAll('li') ?? [])].find((li) => li.querySelector('bdi')?.textContent === ${JSON.stringify(name)})`;
const savedStatus = "(document.querySelector('[role=status][aria-label=\"Saved layouts status\"]')?.textContent ?? '')";

// The counters that a small tile (a quarter of the game's size) shows for a while, read from its blocks alone
// (`readCounterBlocks`) in single grabs: at least three, each above the one before, all of one game's numbers.
async function risingInSmall(display: string, area: Geometry, whose: string, belongs: (n: number) => boolean): Promise<void> {
  const numbers: number[] = [];
  let grabs = 0;
  const started = Date.now();
  await waitFor(
    async () => {
      const number = readCounterBlocks(await grab(display, area));
      grabs++;
      if (number !== null && number !== numbers.at(-1)) numbers.push(number);
      return numbers.length >= 6 || Date.now() - started > 30_000;
    },
    { limitMs: 45_000, what: `pictures of ${whose}'s small tile`, everyMs: 50 },
  );
  const told = `${whose}'s small tile at ${JSON.stringify(area)} showed ${numbers.join(" ")} (${grabs} pictures)`;
  process.stderr.write(`${told}\n`);
  assert.ok(numbers.length >= 3, `${told}: fewer than 3 different counters in 30 s`);
  assert.ok(numbers.every(belongs), `${told}: another game's numbers`);
  for (let i = 1; i < numbers.length; i++) assert.ok(numbers[i]! > numbers[i - 1]!, `${told}: from ${numbers[i - 1]} to ${numbers[i]}`);
}

// The Spotlight preset for two tiles, placed by watch: the first row's (A's, with no focus) on the stage's left
// three quarters, the other in the strip on its right.
async function checkSpotlight(viewer: Copy, stage: Geometry): Promise<void> {
  await risingIn(viewer.desktop.display, pictureIn(stage, 0, 0, 0.75, 1), A_NAME, isA);
  await risingInSmall(viewer.desktop.display, pictureIn(stage, 0.75, 0, 0.25, 1), D_NAME, isD);
}

test("B watches A and D as two tiles: each tile shows its game, B's sink plays both tones", async () =>
  reportingFailures(copies, async () => {
    await Promise.all([a.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000), d.page.enterName(D_NAME, 60_000)]);
    await Promise.all([moveMainWindow(a), moveMainWindow(b), moveMainWindow(d)]);
    await Promise.all([goLive(a), goLive(d)]);
    [linkA, linkD] = await Promise.all([copyInvite(a), copyInvite(d)]);

    const stage = await watchBoth(b);
    stageOfB = stage;
    await b.page.until(`${visibleText(`Watching ${A_NAME}.`)} && ${visibleText(`Watching ${D_NAME}.`)}`, "both watches");

    // Two tiles side by side, each game's counter rising in its own tile and never ahead of what its
    // streamer drew.
    const shown = await sideBySide(b, stage);
    const [left, right] = [shown[A_NAME]!, shown[D_NAME]!];
    const [shotA, shotD] = await Promise.all([grab(a.desktop.display, games[0]!.at), grab(d.desktop.display, games[1]!.at)]);
    const [drawnA, drawnD] = [readCounter(shotA), readCounter(shotD)];
    assert.ok(drawnA !== null && drawnA >= left.at(-1)!, `A drew ${drawnA} after its tile showed ${left.at(-1)}`);
    assert.ok(drawnD !== null && drawnD >= right.at(-1)!, `D drew ${drawnD} after its tile showed ${right.at(-1)}`);

    // With two tiles and no focus the player mutes both; the user turns on each tile's sound.
    for (const name of [A_NAME, D_NAME]) await b.page.until(`${tileSwitch(name, "Sound")}?.getAttribute('aria-checked') === 'false'`, `${name}'s tile muted`);
    for (const name of [A_NAME, D_NAME]) {
      await clickInView(b, tileSwitch(name, "Sound"), `the "Sound" switch of ${name}'s tile`);
      await b.page.until(`${tileSwitch(name, "Sound")}?.getAttribute('aria-checked') === 'true'`, `${name}'s tile's sound on`, 10_000);
    }

    // B's sink plays both tones, each sounding through a good part of the recording and about as loud as at
    // its streamer's sink. A stall on a loaded machine makes the player steer its delay by resampling, up to 4 %
    // fast or slow for a few seconds (src/node/README.md, the viewer's known limits), which two streams make
    // likelier than one: a recording that is off is made again, three takes at most.
    const folder = join(b.folder, "recordings");
    mkdirSync(folder, { recursive: true });
    const failing = (recorder: Child) => (error: unknown) => {
      throw new Error(`${error}; its recorder said: ${recorder.output()} (${JSON.stringify(recorder.exitStatus)})`);
    };
    const holds = (at: Component, tone: number, source: Tone) =>
      Math.abs(at.frequency - tone) <= tone * PITCH && at.sounding >= SOUNDING && at.levelDb !== null && source.levelDb !== null && Math.abs(at.levelDb - source.levelDb) <= LEVEL_DB;
    const heard: string[] = [];
    let good = false;
    for (let take = 1; take <= 3 && !good; take++) {
      const files = ["a", "d", "b"].map((who) => join(folder, `${who}${take}.wav`));
      const recorders = [record(a.sound, files[0]!), record(d.sound, files[1]!), record(b.sound, files[2]!)];
      const started = Date.now();
      await waitFor(() => Date.now() - started > 6500, { limitMs: 10_000, what: "six and a half seconds of sound" });
      await Promise.all(recorders.map((r) => r.stop()));
      const [atA, atD] = await Promise.all([
        measureTone(files[0]!, GAME.tone).catch(failing(recorders[0]!)),
        measureTone(files[1]!, D_LOOK.tone).catch(failing(recorders[1]!)),
      ]);
      // One after the other: each reading of a recording makes its own raw copy of it beside it.
      const b440 = await measureComponent(files[2]!, GAME.tone).catch(failing(recorders[2]!));
      const b660 = await measureComponent(files[2]!, D_LOOK.tone).catch(failing(recorders[2]!));
      heard.push(`take ${take}: A's sink ${JSON.stringify(atA)}, D's ${JSON.stringify(atD)}; at B ${GAME.tone} Hz ${JSON.stringify(b440)}, ${D_LOOK.tone} Hz ${JSON.stringify(b660)}`);
      good = holds(b440, GAME.tone, atA) && holds(b660, D_LOOK.tone, atD);
    }
    process.stderr.write(`the tones ${heard.join("; ")}\n`);
    assert.ok(good, `B's sink does not play both tones, in ${SOUNDING * 100} % of the recording or more, within ${PITCH * 100} % of their pitch and ${LEVEL_DB} dB of their streamers' sinks: ${heard.join("; ")}`);
  }));

test("a layout saved on B's Watch tab is kept when B starts again and arranges the two tiles the same way", async () =>
  reportingFailures(copies, async () => {
    assert.ok(stageOfB, "B's stage from the first case");
    // B picks the Spotlight preset: A's tile large on the left, D's in the strip.
    await clickInView(b, `[...(document.querySelector('[role=radiogroup][aria-label=Layout]')?.querySelectorAll('[role=radio]') ?? [])].find((r) => r.textContent.includes("Spotlight"))`, 'the "Spotlight" layout');
    await checkSpotlight(b, stageOfB);

    // And saves it by a name of its own.
    await clickInView(b, shownButton("Saved layouts"), 'the "Saved layouts" section');
    await b.page.until(visibleText("No saved layouts yet."), "an empty list of saved layouts");
    const field = await b.page.element(`[...document.querySelectorAll('.field')].find((f) => f.querySelector('label')?.textContent === "Name" && f.offsetParent !== null)?.querySelector('input')`, 'the layout\'s "Name" field');
    await b.page.run("arguments[0].scrollIntoView({ block: 'center' });", field);
    await field.sendKeys(LAYOUT_NAME);
    await clickInView(b, shownButton("Save layout"), 'an enabled "Save layout"');
    await b.page.until(`${savedStatus} === ${JSON.stringify(`Saved ${LAYOUT_NAME}.`)} && ${savedEntry(LAYOUT_NAME)}`, `"Saved ${LAYOUT_NAME}." and its entry`);

    // B's title bar Close (with watches open the window may only hide: the program then gets SIGTERM), and B
    // started again on the same folder.
    const close = await b.page.element("document.querySelector('button[aria-label=Close]')", "the title bar's Close");
    await close.click();
    await waitFor(async () => (await b.programPids()).length === 0 || (await windowsNamed(b.desktop.display, "^Quillmere$")).length < 2, { limitMs: 15_000, what: "B's window to close" });
    if ((await b.programPids()).length === 0) await b.endDriver();
    else await b.killProgram("SIGTERM", 20_000);
    again = await Copy.start("B", net, executable(), { sharing: b });
    await again.page.until("document.querySelector('[role=tab]')", "its tabs", 60_000);
    await moveMainWindow(again);

    // The saved layout is listed, for two streams while none is watched.
    await again.page.openTab("Watch");
    await clickInView(again, shownButton("Saved layouts"), 'the "Saved layouts" section');
    await again.page.until(`${savedEntry(LAYOUT_NAME)}?.textContent.includes("For 2 streams · you're watching 0")`, `"${LAYOUT_NAME}" for 2 streams among the saved layouts`, 30_000);

    // The same two watches again come up side by side; "Use" puts A's tile back in the spotlight.
    const stage = await watchBoth(again);
    await sideBySide(again, stage);
    await clickInView(again, shownButton(`Use ${LAYOUT_NAME}`, savedEntry(LAYOUT_NAME)), `"Use" of ${LAYOUT_NAME}`);
    await again.page.until(`${savedStatus} === ${JSON.stringify(`Using ${LAYOUT_NAME}.`)}`, `"Using ${LAYOUT_NAME}."`);
    await checkSpotlight(again, stage);
  }));
