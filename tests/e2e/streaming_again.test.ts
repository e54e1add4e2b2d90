// Going live again after a rebuild of the picture that did not finish in time, without restarting the
// program: A streams the game (in a window smaller than the stream's picture) to B. The game goes full screen,
// so A's encoder is reopened at the larger size; the system refuses that encoder its threads (a task limit on
// the encoder's threads), so the encoder fails and A's pipeline is rebuilt; A's X server, stopped right then, holds the rebuild past its 5 s, and the
// stream ends with a video problem while the server is still stopped (B hears of it). A's X server goes on,
// A presses "Go Live" again, and B, watching the new invite, sees the game's counter rising.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { type Copy, startCopies } from "./support/copy";
import { SCREEN, describeWindows, geometry, moveWindow } from "./support/desktop";
import { GAME, Game } from "./support/game";
import { confirmWatch, copyInvite, goLive, moveMainWindow, pasteInvite, stageWindow } from "./support/flows";
import { Net } from "./support/net";
import { statusText, visibleText } from "./support/page";
import { executable } from "./support/paths";
import { ThreadLimit, threadsNamed } from "./support/processes";
import { reportingFailures } from "./support/report";
import { grab, readCounter, readCounters } from "./support/screen";
import { waitFor } from "./support/wait";

const A_NAME = "Ann";
const B_NAME = "Bo";
// The game's window, smaller than every tier's picture: full screen, its picture is encoded larger.
const WINDOWED = { width: 960, height: 540, rate: GAME.rate };
// The rebuild's limit, which the stream's end must not come before.
const REBUILD_LIMIT_MS = 5000;

let net: Net;
let a: Copy;
let b: Copy;
let game: Game;
const copies = () => [a, b];

before(async () => {
  net = await Net.create();
  [a, b] = (await startCopies(net, executable(), ["A", "B"])) as [Copy, Copy];
  game = await reportingFailures(copies, () => Game.start(a, WINDOWED));
  await reportingFailures(copies, async () => {
    await Promise.all([a.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000)]);
    await Promise.all([moveMainWindow(a), moveMainWindow(b)]);
  });
});

after(async () => {
  try {
    await game?.stop();
    await Promise.all([a?.stop(), b?.stop()]);
  } finally {
    await net?.destroy();
  }
});

// A live with a new invite, and B watching it from that invite.
async function watchAnew(previous = ""): Promise<string> {
  await goLive(a);
  const link = await copyInvite(a, previous);
  await pasteInvite(b, link, A_NAME);
  await confirmWatch(b, A_NAME, 45_000);
  return link;
}

// The counters B's stage shows over up to 30 s (the stage moved to the screen's left first, clear of B's main
// window), at least `atLeast` of them, each higher than the one before. (A loaded machine's viewer now and then
// holds a picture for seconds.)
async function stageCounters(atLeast: number): Promise<number[]> {
  const stage = await stageWindow(b, A_NAME);
  await moveWindow(b.desktop.display, stage, 0, 0);
  const tile = await waitFor(
    async () => {
      const where = await geometry(b.desktop.display, stage);
      return where.x >= 0 && where.y >= 0 && where.x + where.width <= SCREEN.width - 500 ? where : null;
    },
    { limitMs: 5000, what: "B's stage on the screen's left", shown: () => describeWindows(b.desktop.display) },
  );
  const seen = await readCounters(b.desktop.display, tile, { forMs: 30_000, enough: atLeast });
  const counters = seen.readings.map((reading) => reading.number);
  const drawn = readCounter(await grab(a.desktop.display, game.at));
  process.stderr.write(`B's stage (${tile.width}x${tile.height}) showed ${counters.join(" ")} (${seen.grabs} pictures, ${seen.unreadable} unreadable); A's game now draws ${drawn}\n`);
  assert.ok(counters.length >= atLeast, `B's stage showed ${counters.join(" ")} in ${seen.grabs} pictures over 30 s (${seen.unreadable} unreadable)`);
  for (let i = 1; i < counters.length; i++) assert.ok(counters[i]! > counters[i - 1]!, `B's stage went from ${counters[i - 1]} to ${counters[i]}`);
  return counters;
}

test("a rebuild held past its limit ends the stream; A goes live again and B sees the game", async () =>
  reportingFailures(copies, async () => {
    const link = await watchAnew();
    await stageCounters(1);

    // The encoder's threads may start no more threads: its reopen at the full screen's size cannot get the
    // workers the encoder library asks for.
    const [program] = await a.programPids();
    assert.ok(program, "A's program runs");
    const encoder = threadsNamed(program, "media-encode");
    assert.ok(encoder.length > 0, "A's encoder threads");
    const xServer = a.desktop.children.find((child) => child.name === "Xvfb")!;
    const limit = ThreadLimit.on(encoder, "qm-e2e-encoder");
    let stopped = false;
    try {
      await game.toggleFullScreen();
      await waitFor(async () => {
        const where = await geometry(a.desktop.display, game.window);
        return where.width === SCREEN.width && where.height === SCREEN.height;
      }, { limitMs: 10_000, what: "the game full screen", shown: async () => JSON.stringify(await geometry(a.desktop.display, game.window)) });
      // The encoder failed: its pipeline is being rebuilt. The X server stops before the new pipeline could
      // have taken its window, so the rebuild cannot finish while it is stopped.
      await waitFor(() => limit.refused() > 0, { limitMs: 15_000, everyMs: 5, what: "the encoder's reopen to be refused a thread" });
      xServer.process.kill("SIGSTOP");
      stopped = true;
      const failed = Date.now();
      process.stderr.write(`A's encoder was refused ${limit.refused()} thread(s) at its reopen; A's X server stopped\n`);

      // A's stream ends while its X server is still stopped: only the rebuild's limit can have ended it.
      await b.page.until(visibleText(`${A_NAME}'s stream stopped because of a problem.`), `"${A_NAME}'s stream stopped because of a problem."`, 30_000);
      const ended = Date.now() - failed;
      process.stderr.write(`B heard the end ${(ended / 1000).toFixed(1)} s after the encoder failed\n`);
      assert.ok(ended >= REBUILD_LIMIT_MS - 100, `the stream ended ${ended} ms after the encoder failed, before the rebuild's limit`);
    } finally {
      if (stopped) xServer.process.kill("SIGCONT");
      limit.release();
    }

    // The game back in its window, clear of A's main window; A's page tells of the video problem and of the
    // stream's end.
    await game.toggleFullScreen();
    await waitFor(async () => (await geometry(a.desktop.display, game.window)).width === WINDOWED.width, {
      limitMs: 10_000,
      what: "the game back in its window",
      shown: async () => JSON.stringify(await geometry(a.desktop.display, game.window)),
    });
    await a.page.until(visibleText("The stream stopped because of a video problem. Go live again."), "the video problem", 30_000);
    await a.page.until(`${statusText("Stream status")} === "Stream stopped."`, '"Stream stopped."', 30_000);

    // On the same program: live again, and B watching the new invite sees the game's counter rising.
    await watchAnew(link);
    await stageCounters(3);
  }));
