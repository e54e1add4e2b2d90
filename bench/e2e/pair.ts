// Two copies of the program as the benchmarks use them: A goes live on a game window of a given size and
// rate, B watches it through the invite link, and B's stage shows A's counter. The copies, their desktops and
// their network are the end-to-end suite's own (tests/e2e/support).
import { type Copy, startCopies } from "../../tests/e2e/support/copy";
import { type Geometry, describeWindows, geometry, moveWindow, SCREEN } from "../../tests/e2e/support/desktop";
import { copyInvite, goLive, moveMainWindow, pasteInvite, stageWindow } from "../../tests/e2e/support/flows";
import { Game, type GameShape } from "../../tests/e2e/support/game";
import { Net } from "../../tests/e2e/support/net";
import { openDialog } from "../../tests/e2e/support/page";
import { executable } from "../../tests/e2e/support/paths";
import { run } from "../../tests/e2e/support/processes";
import { reportingFailures } from "../../tests/e2e/support/report";
import { readCounters } from "../../tests/e2e/support/screen";
import { waitFor } from "../../tests/e2e/support/wait";

export const A_NAME = "Ann";
export const B_NAME = "Bo";

export interface Pair {
  net: Net;
  a: Copy;
  b: Copy;
  game: Game;
  stage: Geometry; // B's stage window on B's screen
  close: () => Promise<void>;
}

async function raise(copy: Copy, window: number): Promise<void> {
  await run("xdotool", ["windowraise", String(window)], { env: { ...process.env, DISPLAY: copy.desktop.display }, limitMs: 5000 });
}

export async function startPair(shape: GameShape): Promise<Pair> {
  const net = await Net.create();
  let copies: Copy[] = [];
  let game: Game | undefined;
  const close = async () => {
    try {
      await game?.stop();
      await Promise.all(copies.map((copy) => copy.stop()));
    } finally {
      await net.destroy();
    }
  };
  try {
    copies = await startCopies(net, executable(), ["A", "B"]);
    const [a, b] = copies as [Copy, Copy];
    return await reportingFailures(
      () => copies,
      async () => {
        game = await Game.start(a, shape);
        await Promise.all([a.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000)]);
        await Promise.all([moveMainWindow(a), moveMainWindow(b)]);
        await goLive(a);
        const link = await copyInvite(a);
        // The game above A's main window, which a full-screen game would otherwise have under it.
        await raise(a, game.window);

        await pasteInvite(b, link, A_NAME);
        await b.page.click("Watch", { within: openDialog });
        const window = await stageWindow(b, A_NAME, 20_000);
        await moveWindow(b.desktop.display, window, 0, 0);
        await raise(b, window);
        const stage = await waitFor(
          async () => {
            const where = await geometry(b.desktop.display, window);
            return where.x >= 0 && where.y >= 0 && where.x + where.width <= SCREEN.width && where.y + where.height <= SCREEN.height ? where : null;
          },
          { limitMs: 10_000, what: "B's stage whole on B's screen", shown: () => describeWindows(b.desktop.display) },
        );
        const seen = await readCounters(b.desktop.display, stage, { forMs: 20_000, enough: 3 });
        if (seen.readings.length < 3) throw new Error(`B's stage showed ${seen.readings.length} counters in ${seen.grabs} pictures over 20 s`);
        return { net, a, b, game, stage, close };
      },
    );
  } catch (error) {
    await close();
    throw error;
  }
}

// The nearest-rank percentile of sorted values.
export function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))]!;
}

// A wait of `ms` on the machine's clock, through the suite's condition wait (with a limit well past it).
export async function hold(ms: number): Promise<void> {
  const from = Date.now();
  await waitFor(() => Date.now() - from >= ms, { limitMs: ms + 60_000, what: `${ms} ms to pass` });
}
