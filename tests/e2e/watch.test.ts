// Watching a friend's game, as two users do it with two copies of the program: A names itself, picks the
// game's window and goes live; "Copy invite link" puts the link on A's clipboard; B pastes it on its Watch
// tab and confirms. B's stage window, titled with A's name, then shows A's game (its counter rises as A
// draws it; held still, B's tile matches A's window), B's sound server plays the game's tone, and A's
// Viewers card lists B.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { type Copy, startCopies } from "./support/copy";
import { geometry, key, moveWindow, describeWindows, SCREEN } from "./support/desktop";
import { GAME, Game } from "./support/game";
import { copyInvite, goLive, moveMainWindow, pasteInvite, stageWindow } from "./support/flows";
import { Net } from "./support/net";
import { openDialog, visibleText } from "./support/page";
import { executable, keptFolder } from "./support/paths";
import { type Child, run, start } from "./support/processes";
import { reportingFailures } from "./support/report";
import { grab, readCounter, readCounters, readText, savePng, ssim } from "./support/screen";
import { record } from "./support/sound";
import { type Tone, measureTone } from "./support/tone";
import { waitFor } from "./support/wait";

const A_NAME = "Ann";
const B_NAME = "Bo";
// The stage's caption band at the top of a tile: left out of the comparison.
const CAPTION_ROWS = 64;

let net: Net;
let a: Copy;
let b: Copy;
let game: Game;

before(async () => {
  net = await Net.create();
  [a, b] = (await startCopies(net, executable(), ["A", "B"])) as [Copy, Copy];
  game = await reportingFailures(() => [a, b], () => Game.start(a));
});

after(async () => {
  try {
    await game?.stop();
    await Promise.all([a?.stop(), b?.stop()]);
  } finally {
    await net?.destroy();
  }
});

test("B watches A's game: stage, counter, a still picture, the tone, A's viewer list", async () =>
  reportingFailures(
    () => [a, b],
    async () => {
      await Promise.all([a.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000)]);
      await Promise.all([moveMainWindow(a), moveMainWindow(b)]);

      // A goes live on the game's window.
      await goLive(a);
      await a.page.until(visibleText("Live"), "the Live badge");

      // "Copy invite link" puts the invite link on A's clipboard: the web invite link (https://<invite
      // host>/j#<payload>), whose start the page's masked preview shows once copied.
      const link = await copyInvite(a);
      const preview = await a.page.run<string>("return [...document.querySelectorAll('p.mono')].map((p) => p.textContent).find((t) => t.includes('/j#') || t.startsWith('quillmere://')) ?? '';");
      const shownStart = preview.split("\u2022")[0]!;
      assert.ok(shownStart.length > 10 && link.startsWith(shownStart), `the clipboard's ${link} against the page's preview ${preview}`);

      // B pastes it on its Watch tab (the link on B's clipboard, Ctrl+V in the invite field) and confirms.
      await pasteInvite(b, link, A_NAME);
      const watchPressed = Date.now();
      await b.page.click("Watch", { within: openDialog });

      // Within 10 s B's stage shows A's game: its counter readable there.
      const stage = await stageWindow(b, A_NAME, 10_000);
      const first = await readCounters(b.desktop.display, await geometry(b.desktop.display, stage), { forMs: Math.max(1000, 10_000 - (Date.now() - watchPressed)), enough: 1 });
      assert.equal(first.readings.length, 1, `no counter on B's stage within 10 s of "Watch" (${first.grabs} pictures); ${await describeWindows(b.desktop.display)}`);
      process.stderr.write(`A's game showed on B's stage ${((first.readings[0]!.at - watchPressed) / 1000).toFixed(1)} s after "Watch"\n`);
      // The stage to the screen's left, clear of B's main window (openbox keeps its frame around it).
      await moveWindow(b.desktop.display, stage, 0, 0);
      const tile = await waitFor(
        async () => {
          const where = await geometry(b.desktop.display, stage);
          return where.x >= 0 && where.y >= 0 && where.x + where.width <= SCREEN.width - 500 && where.y + where.height <= SCREEN.height ? where : null;
        },
        { limitMs: 5000, what: "B's stage on the screen's left", shown: () => describeWindows(b.desktop.display) },
      );
      assert.deepEqual([tile.width, tile.height], [GAME.width, GAME.height], "B's stage window's size");

      // The counter read from B's stage rises as A draws it.
      const seen = await readCounters(b.desktop.display, tile, { forMs: 15_000, enough: 20 });
      process.stderr.write(`B's stage showed ${seen.readings.map((r) => r.number).join(" ")} (${seen.grabs} pictures, ${seen.unreadable} unreadable)\n`);
      assert.ok(seen.readings.length >= 3, `B's stage showed ${seen.readings.length} different counters in ${seen.grabs} pictures over 15 s (${seen.unreadable} unreadable)`);
      for (let i = 1; i < seen.readings.length; i++) {
        assert.ok(seen.readings[i]!.number > seen.readings[i - 1]!.number, `B's stage went from ${seen.readings[i - 1]!.number} to ${seen.readings[i]!.number}`);
      }
      const drawnNow = readCounter(await grab(a.desktop.display, game.at));
      assert.ok(drawnNow !== null && drawnNow >= seen.readings.at(-1)!.number, `A drew ${drawnNow} after B showed ${seen.readings.at(-1)!.number}`);

      // Ctrl+Shift+S on B's stage shows the tile's statistics panel under its caption: the bitrate B
      // receives is above 0 and the connection is direct (the two copies share one network).
      await key(b.desktop.display, stage, "ctrl+shift+s");
      const panelArea = { x: tile.x, y: tile.y, width: Math.min(tile.width, 720), height: Math.min(tile.height, 240) };
      const panelFolder = keptFolder() ?? b.folder;
      mkdirSync(panelFolder, { recursive: true });
      const panelPng = join(panelFolder, `panel-${process.pid}.png`);
      let panel = "";
      const rate = await waitFor(
        async () => {
          panel = await readText(b.desktop.display, panelArea, panelPng);
          const mbps = /(\d+[.,]\d)\s*Mbps/.exec(panel);
          return mbps && Number(mbps[1]!.replace(",", ".")) > 0 && /\bdirect\b/.test(panel) ? Number(mbps[1]!.replace(",", ".")) : null;
        },
        { limitMs: 15_000, what: "B's statistics panel with a bitrate above 0 on a direct path", shown: () => `the panel read ${JSON.stringify(panel)} (picture in ${panelPng})` },
      );
      process.stderr.write(`B's statistics panel: ${rate} Mbps, direct; it read ${JSON.stringify(panel)}\n`);
      await key(b.desktop.display, stage, "ctrl+shift+s");

      // B's sound server plays the game's tone, as loud as A's. On a loaded machine a stall makes B's player
      // steer its delay by resampling, up to 4 % fast or slow for a few seconds (src/node/README.md, known
      // limits of the viewer): a recording that is off is made again, three takes at most, before the check
      // fails with all of them.
      const folder = join(a.folder, "recordings");
      mkdirSync(folder, { recursive: true });
      const measured = (file: string, recorder: Child) =>
        measureTone(join(folder, file), GAME.tone).catch((error) => {
          throw new Error(`${error}; its recorder said: ${recorder.output()} (${JSON.stringify(recorder.exitStatus)})`);
        });
      const inTune = (frequency: number) => Math.abs(frequency - GAME.tone) <= GAME.tone * 0.01;
      const asLoud = (one: Tone | null, other: Tone | null) => one?.levelDb != null && other?.levelDb != null && Math.abs(one.levelDb - other.levelDb) <= 1;
      let toneA: Tone | null = null;
      let toneB: Tone | null = null;
      const heard: string[] = [];
      for (let take = 1; take <= 3 && !(toneA && toneB && inTune(toneA.frequency) && inTune(toneB.frequency) && asLoud(toneA, toneB)); take++) {
        const atA = record(a.sound, join(folder, `a${take}.wav`));
        const atB = record(b.sound, join(folder, `b${take}.wav`));
        const recording = Date.now();
        await waitFor(() => Date.now() - recording > 6500, { limitMs: 10_000, what: "six and a half seconds of sound" });
        await Promise.all([atA.stop(), atB.stop()]);
        [toneA, toneB] = await Promise.all([measured(`a${take}.wav`, atA), measured(`b${take}.wav`, atB)]);
        heard.push(`take ${take}: at A's sink ${JSON.stringify(toneA)}; at B's ${JSON.stringify(toneB)}`);
      }
      process.stderr.write(`the tone ${heard.join("; ")}\n`);
      assert.ok(inTune(toneA!.frequency), `A's own sink plays ${toneA!.frequency} Hz`);
      assert.ok(inTune(toneB!.frequency), `B's sink plays the tone off its pitch (not ${GAME.tone} Hz within 1 %): ${heard.join("; ")}`);
      assert.ok(toneA!.levelDb !== null && toneB!.levelDb !== null, "both sinks sound");
      assert.ok(asLoud(toneA, toneB), `B's sink not within 1 dB of A's: ${heard.join("; ")}`);

      // A's Viewers card lists B by name.
      await a.page.until(
        `[...(document.querySelector('section[aria-label=Viewers]')?.querySelectorAll('.person') ?? [])].some((p) => p.textContent.includes(${JSON.stringify(B_NAME)}))`,
        `${B_NAME} in the Viewers card`,
      );
      // And B's Watch tab says whom it watches.
      await b.page.until(visibleText(`Watching ${A_NAME}.`), `"Watching ${A_NAME}."`);

      // Held still, B's tile matches A's window.
      await game.togglePause();
      const held = await waitFor(
        async () => {
          const one = readCounter(await grab(a.desktop.display, game.at));
          const two = readCounter(await grab(a.desktop.display, game.at));
          return one !== null && one === two ? one : null;
        },
        { limitMs: 5000, what: "A's game to hold still" },
      );
      await waitFor(async () => readCounter(await grab(b.desktop.display, tile)) === held, {
        limitMs: 15_000,
        what: `B's stage to show the held frame ${held}`,
        shown: async () => `B shows ${readCounter(await grab(b.desktop.display, tile))}`,
      });
      const shots = join(keptFolder() ?? folder, `watch-${process.pid}`);
      mkdirSync(shots, { recursive: true });
      await savePng(await grab(a.desktop.display, game.at), join(shots, "a.png"));
      let best = -1;
      for (let shot = 0; shot < 5 && best < 0.95; shot++) {
        await savePng(await grab(b.desktop.display, tile), join(shots, "b.png"));
        best = Math.max(best, await ssim(join(shots, "b.png"), join(shots, "a.png"), tile, CAPTION_ROWS));
      }
      process.stderr.write(`SSIM of B's tile against A's window: ${best} (pictures in ${shots})\n`);
      assert.ok(best >= 0.95, `SSIM ${best} of B's tile against A's window (pictures in ${shots})`);
      await game.togglePause();
    },
  ));
