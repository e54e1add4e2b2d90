// Sound in the next stream after a sound change that was still under way when the stream ended, without
// restarting the program: A streams "All PC audio" to B. A's sound server stops answering; A turns the sound
// off and on again, so A's capture is made anew, and that new capture waits for the stopped server. A stops
// streaming meanwhile: the stream ends without waiting for the capture, which is left behind and gives up on
// the server by itself. A's sound server goes on, A goes live again, and B, watching the new invite, hears
// the game's tone.
//
// "All PC audio" is the choice of a PC whose sound server cannot capture one program's sound: A's program is
// started once more (before the case) while its sound server does not answer, so that it offers that choice.
// (A capture of the game's sound alone asks the server first and gives up after 2 s, so only the whole mix
// waits long enough to be left behind.)
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Copy, startCopies } from "./support/copy";
import { GAME, Game } from "./support/game";
import { confirmWatch, copyInvite, goLive, moveMainWindow, pasteInvite, stopStream } from "./support/flows";
import { Net } from "./support/net";
import { statusText } from "./support/page";
import { executable } from "./support/paths";
import { type Child, threadsNamed } from "./support/processes";
import { reportingFailures } from "./support/report";
import { record } from "./support/sound";
import { type Tone, measureTone } from "./support/tone";
import { waitFor } from "./support/wait";

const A_NAME = "Ann";
const B_NAME = "Bo";
const ALL_PC_AUDIO = "All PC audio";
const NO_AUDIO = "No audio";
// The thread of a running sound capture in A's program.
const CAPTURE_THREAD = "media-audio-cap";

let net: Net;
let first: Copy;
let a: Copy;
let b: Copy;
let game: Game;
const copies = () => [a ?? first, b];

before(async () => {
  net = await Net.create();
  [first, b] = (await startCopies(net, executable(), ["A", "B"])) as [Copy, Copy];
  // The game on its sound's clock (ffplay's default): on a clock of its own, ffplay would stretch its sound to
  // follow that clock on a loaded machine, off the tone's pitch.
  game = await reportingFailures(copies, () => Game.start(first));
  await reportingFailures(copies, async () => {
    await Promise.all([first.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000)]);
    await moveMainWindow(b);
    // A's program started again while its sound server does not answer: it finds no capture of one
    // program's sound, and offers "All PC audio".
    await first.killProgram("SIGKILL");
    const server = soundServer(first);
    server.process.kill("SIGSTOP");
    try {
      a = await Copy.start(first.label, net, executable(), { sharing: first });
      await a.page.until("document.querySelector('[role=tab]')", "its tabs (the name kept)", 60_000);
    } finally {
      server.process.kill("SIGCONT");
    }
    await moveMainWindow(a);
  });
});

after(async () => {
  try {
    await game?.stop();
    await a?.stop();
    await Promise.all([first?.stop(), b?.stop()]);
  } finally {
    await net?.destroy();
  }
});

function soundServer(copy: Copy): Child {
  return copy.sound.children.find((child) => child.name === "pulseaudio")!;
}

// A's program's sound captures now (the program found once: it runs for the whole case).
let program = 0;
async function captureThreads(): Promise<number> {
  if (!program) [program = 0] = await a.programPids();
  assert.ok(program, "A's program runs");
  return threadsNamed(program, CAPTURE_THREAD).length;
}

// A live with a new invite, and B watching it from that invite.
async function watchAnew(previous = ""): Promise<string> {
  await goLive(a);
  const link = await copyInvite(a, previous);
  await pasteInvite(b, link, A_NAME);
  await confirmWatch(b, A_NAME, 45_000);
  return link;
}

// B's sink plays the game's tone as loud as A's own sink (within 1 dB), A's at 440 Hz within 1 % and B's within
// 5 %: a loaded machine's player steers its delay by playing up to 4 % fast or slow for a few seconds (the
// viewer's known limits), and what this case asks is whether the sound came back, not its pitch. Up to three
// recordings of 6.5 s at both sinks, until one holds.
async function bHearsTheTone(take: string): Promise<void> {
  const folder = join(b.folder, "recordings");
  mkdirSync(folder, { recursive: true });
  const within = (tone: Tone | null, share: number) => tone !== null && tone.levelDb !== null && Math.abs(tone.frequency - GAME.tone) <= GAME.tone * share;
  const inTune = (tone: Tone | null) => within(tone, 0.01);
  const near = (tone: Tone | null) => within(tone, 0.05);
  const measured = (file: string, recorder: Child) =>
    measureTone(file, GAME.tone).catch((error) => {
      throw new Error(`${error}; its recorder said: ${recorder.output()} (${JSON.stringify(recorder.exitStatus)})`);
    });
  const asLoud = (one: Tone | null, other: Tone | null) => one?.levelDb != null && other?.levelDb != null && Math.abs(one.levelDb - other.levelDb) <= 1;
  const heard: string[] = [];
  let atA: Tone | null = null;
  let atB: Tone | null = null;
  const heardWell = () => inTune(atA) && near(atB) && asLoud(atA, atB);
  for (let attempt = 1; attempt <= 3 && !heardWell(); attempt++) {
    const files = [join(folder, `${take}-a${attempt}.wav`), join(folder, `${take}-b${attempt}.wav`)] as const;
    const recorders = [record(a.sound, files[0]), record(b.sound, files[1])] as const;
    const recording = Date.now();
    await waitFor(() => Date.now() - recording > 6500, { limitMs: 10_000, what: "six and a half seconds of sound" });
    await Promise.all(recorders.map((recorder) => recorder.stop()));
    [atA, atB] = await Promise.all([measured(files[0], recorders[0]), measured(files[1], recorders[1])]);
    heard.push(`take ${attempt}: at A's sink ${JSON.stringify(atA)}; at B's ${JSON.stringify(atB)}`);
  }
  process.stderr.write(`the tone (${take}) ${heard.join("; ")}\n`);
  assert.ok(inTune(atA), `A's own sink does not play the tone (${take}): ${heard.join("; ")}`);
  assert.ok(near(atB), `B's sink does not play the tone (${take}): ${heard.join("; ")}`);
  assert.ok(asLoud(atA, atB), `B's sink not within 1 dB of A's (${take}): ${heard.join("; ")}`);
}

test("a capture left behind by the stream's end: A goes live again and B hears the game", async () =>
  reportingFailures(copies, async () => {
    await a.page.openTab("Stream");
    await a.page.choose("Audio", ALL_PC_AUDIO);
    const link = await watchAnew();
    assert.equal(await captureThreads(), 1, "A captures its sound");

    const server = soundServer(a);
    server.process.kill("SIGSTOP");
    try {
      // Sound off: the capture stops (its stop needs no answer from the server).
      await a.page.choose("Audio", NO_AUDIO);
      await waitFor(async () => (await captureThreads()) === 0, { limitMs: 15_000, what: "A's capture to stop" });
      // Sound on: a new capture is started; it waits for the stopped server.
      await a.page.choose("Audio", ALL_PC_AUDIO);
      await waitFor(async () => (await captureThreads()) === 1, { limitMs: 15_000, what: "A's new capture to start" });
      const starting = Date.now();
      await stopStream(a);
      await a.page.until(`${statusText("Stream status")} === "Stream stopped."`, '"Stream stopped."', 15_000);
      // The stream ended while the new capture still waited for the server: it was left behind.
      const left = await captureThreads();
      process.stderr.write(`A's stream ended ${((Date.now() - starting) / 1000).toFixed(1)} s after its new capture started, ${left} capture(s) still waiting\n`);
      assert.equal(left, 1, "the stream ended before the capture that was starting had finished");
      // The capture left behind gives up on the server by itself (its 5 s to open).
      await waitFor(async () => (await captureThreads()) === 0, { limitMs: 20_000, what: "the capture left behind to give up" });
      process.stderr.write(`the capture left behind gave up ${((Date.now() - starting) / 1000).toFixed(1)} s after it started\n`);
    } finally {
      server.process.kill("SIGCONT");
    }

    // On the same program: live again, with sound that B hears.
    await watchAnew(link);
    assert.equal(await captureThreads(), 1, "A captures its sound again");
    await bHearsTheTone("the next stream");
  }));
