// The "game": ffplay on a copy's desktop and sound server, showing a moving test pattern with its frame
// number twice (large digits for a person, and a row of 16 black or white blocks, the number in binary with
// the highest bit first, for `readCounter`) and playing a 440 Hz sine. "p" (sent with xdotool) pauses both,
// which holds the picture still.
import { type Copy } from "./copy";
import { type Geometry, geometry, key, windowsNamed } from "./desktop";
import { type Child, startInside } from "./processes";
import { waitFor } from "./wait";

export const GAME = { width: 1280, height: 720, rate: 30, title: "Lantern Run", tone: 440 };

// Where the blocks are, in the game's own pixels: a grey band, 16 blocks in it.
export const COUNTER = { bits: 16, x: 96, y: 600, pitch: 68, inset: 8, side: 52, top: 14, bandWidth: 16 * 68, bandHeight: 80 };

const FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// The size and frame rate of the game's window: GAME's by default. Another size shows the same picture (the
// counter where `readCounter` looks for it) scaled to that size.
export interface GameShape {
  width: number;
  height: number;
  rate: number;
}

// What tells two games apart: the tone they play (GAME.tone by default) and the number their counter starts
// from (0 by default), so that a viewer watching both knows each tile's game by its numbers and its sound.
export interface GameLook {
  tone?: number;
  counterFrom?: number;
}

function graph(shape: GameShape, look: GameLook = {}): string {
  const tone = look.tone ?? GAME.tone;
  const from = look.counterFrom ?? 0;
  const { bits, pitch, inset, side, top, bandWidth, bandHeight, x, y } = COUNTER;
  const scaled = shape.width === GAME.width && shape.height === GAME.height ? "" : `scale=${shape.width}:${shape.height},`;
  const inBlock = `between(mod(X,${pitch}),${inset},${inset + side - 1})*between(Y,${top},${top + side - 1})`;
  const bit = `mod(floor((N+${from})/pow(2,${bits - 1}-floor(X/${pitch}))),2)`;
  return [
    `testsrc2=size=${GAME.width}x${GAME.height}:rate=${shape.rate},` +
      `drawtext=fontfile=${FONT}:text='%{frame_num}':start_number=${from}:fontsize=120:fontcolor=white:box=1:boxcolor=black@0.7:boxborderw=16:x=(w-tw)/2:y=300[base]`,
    `color=c=0x808080:size=${bandWidth}x${bandHeight}:rate=${shape.rate},format=gray,geq=lum='if(${inBlock},16+219*${bit},128)'[bits]`,
    `[base][bits]overlay=${x}:${y}:shortest=1,${scaled}format=yuv420p[out0]`,
    `sine=frequency=${tone}:sample_rate=48000[out1]`,
  ].join(";");
}

export class Game {
  readonly child: Child;
  readonly window: number;
  readonly at: Geometry;
  private copy: Copy;

  private constructor(copy: Copy, child: Child, window: number, at: Geometry) {
    this.copy = copy;
    this.child = child;
    this.window = window;
    this.at = at;
  }

  // ffplay in the copy's namespace, its window at the screen's top left corner, drawing `shape`. With `clock`
  // "external" it paces its pictures by its own clock instead of its sound's (ffplay's default), so that they
  // go on when the sound server goes away, as a game's do.
  // `options`' tone and counterFrom give this game a look of its own (GameLook).
  static async start(copy: Copy, shape: GameShape = GAME, options: { clock?: "audio" | "external" } & GameLook = {}): Promise<Game> {
    const child = startInside(
      copy.host.ns,
      "the game (ffplay)",
      "ffplay",
      ["-hide_banner", "-loglevel", "warning", ...(options.clock === "external" ? ["-sync", "ext"] : []), "-noborder", "-left", "0", "-top", "0", "-window_title", GAME.title, "-f", "lavfi", "-i", graph(shape, options)],
      { env: copy.env },
    );
    const window = await waitFor(async () => (await windowsNamed(copy.desktop.display, `^${GAME.title}$`))[0], {
      limitMs: 15_000,
      what: "the game's window",
      shown: () => child.output(),
    });
    const at = await waitFor(
      async () => {
        const where = await geometry(copy.desktop.display, window);
        return where.width === shape.width && where.height === shape.height ? where : null;
      },
      { limitMs: 10_000, what: `the game's window at ${shape.width}x${shape.height}`, shown: async () => JSON.stringify(await geometry(copy.desktop.display, window)) },
    );
    return new Game(copy, child, window, at);
  }

  // ffplay's own key: pause or go on.
  async togglePause(): Promise<void> {
    await key(this.copy.desktop.display, this.window, "p");
  }

  // ffplay's own key: full screen or back to its window.
  async toggleFullScreen(): Promise<void> {
    await key(this.copy.desktop.display, this.window, "f");
  }

  async stop(): Promise<void> {
    await this.child.stop();
  }
}
