// Pictures of a desktop: a rectangle of the screen grabbed by ffmpeg's x11grab as RGB, the game's counter
// read back from such a picture (scaled to any size), a grabber that reads the counter as fast as it can
// for a while, and ffmpeg's SSIM of two pictures.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { type Geometry } from "./desktop";
import { COUNTER, GAME } from "./game";
import { run, runBytes } from "./processes";

export interface Picture {
  width: number;
  height: number;
  rgb: Buffer; // rows top to bottom, 3 bytes a pixel
  at: number; // Date.now() when the grab ended
}

export async function grab(display: string, area: Geometry): Promise<Picture> {
  const ran = await runBytes(
    "ffmpeg",
    ["-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size", `${area.width}x${area.height}`, "-i", `${display}+${area.x},${area.y}`, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
    { limitMs: 15_000 },
  );
  if (ran.code !== 0 || ran.stdout.length !== area.width * area.height * 3) {
    throw new Error(`ffmpeg x11grab of ${display} ${JSON.stringify(area)} ended ${ran.code}: ${ran.stderr.trim()}`);
  }
  return { width: area.width, height: area.height, rgb: ran.stdout, at: Date.now() };
}

// What part of the game a picture shows, in the game's own pixels: all of it, or only the counter's band.
interface Shows {
  x: number;
  y: number;
  width: number;
  height: number;
}
const WHOLE_GAME: Shows = { x: 0, y: 0, width: GAME.width, height: GAME.height };
const BAND: Shows = { x: COUNTER.x, y: COUNTER.y, width: COUNTER.bandWidth, height: COUNTER.bandHeight };

// The mean brightness (0 to 255) of a square of the picture, in the game's coordinates scaled to it.
function meanLuma(picture: Picture, gameX: number, gameY: number, half: number, shows: Shows = WHOLE_GAME): number {
  const sx = picture.width / shows.width;
  const sy = picture.height / shows.height;
  const cx = Math.round((gameX - shows.x) * sx);
  const cy = Math.round((gameY - shows.y) * sy);
  const hx = Math.max(1, Math.round(half * sx));
  const hy = Math.max(1, Math.round(half * sy));
  let sum = 0;
  let count = 0;
  for (let y = cy - hy; y <= cy + hy; y++) {
    for (let x = cx - hx; x <= cx + hx; x++) {
      const at = (y * picture.width + x) * 3;
      sum += 0.2126 * picture.rgb[at]! + 0.7152 * picture.rgb[at + 1]! + 0.0722 * picture.rgb[at + 2]!;
      count++;
    }
  }
  return sum / count;
}

// The frame number the game drew into the picture, or null when the picture does not hold the counter
// clearly: the grey band must show between the first two blocks and at both ends, and every block must be
// clearly light or clearly dark.
export function readCounter(picture: Picture, shows: Shows = WHOLE_GAME): number | null {
  const { bits, x, y, pitch, inset, side, top } = COUNTER;
  const middle = y + top + side / 2;
  for (const gap of [x + inset / 2, x + pitch + inset / 2, x + bits * pitch - inset / 2]) {
    const grey = meanLuma(picture, gap, middle, 2, shows);
    if (grey < 90 || grey > 165) return null;
  }
  let number = 0;
  for (let bit = 0; bit < bits; bit++) {
    const luma = meanLuma(picture, x + bit * pitch + inset + side / 2, middle, side / 4, shows);
    if (luma > 170) number = number * 2 + 1;
    else if (luma < 85) number = number * 2;
    else return null;
  }
  return number;
}

// The counter of a small picture of the game (a quarter of its size or less), whose grey gaps between the
// blocks are too narrow to check: only the blocks are read, each clearly light or clearly dark, else null. It
// tells less surely than `readCounter` that the picture holds the counter at all, so a caller checks what
// the numbers must be (their range, their order).
export function readCounterBlocks(picture: Picture): number | null {
  const { bits, x, y, pitch, inset, side, top } = COUNTER;
  const middle = y + top + side / 2;
  let number = 0;
  for (let bit = 0; bit < bits; bit++) {
    const luma = meanLuma(picture, x + bit * pitch + inset + side / 2, middle, side / 4);
    if (luma > 170) number = number * 2 + 1;
    else if (luma < 85) number = number * 2;
    else return null;
  }
  return number;
}

export interface Reading {
  number: number;
  at: number;
}

// Reads the counter from the area for `forMs` (or until `enough` different numbers were read) from one
// ffmpeg x11grab that streams the area at 15 pictures a second; each change of number is kept with the time
// its picture arrived.
export function readCounters(display: string, area: Geometry, options: { forMs: number; enough?: number }): Promise<{ readings: Reading[]; grabs: number; unreadable: number; last: Picture | null }> {
  const size = area.width * area.height * 3;
  const grabber = spawn(
    "ffmpeg",
    ["-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "15", "-video_size", `${area.width}x${area.height}`, "-i", `${display}+${area.x},${area.y}`, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  const readings: Reading[] = [];
  let grabs = 0;
  let unreadable = 0;
  let last: Picture | null = null;
  let pending: Buffer[] = [];
  let pendingBytes = 0;
  let errors = "";
  grabber.stderr.on("data", (chunk: Buffer) => (errors += chunk.toString()));
  return new Promise((resolve, reject) => {
    const finish = () => {
      clearTimeout(timer);
      grabber.kill("SIGKILL");
      resolve({ readings, grabs, unreadable, last });
    };
    const timer = setTimeout(finish, options.forMs);
    grabber.on("exit", (code) => {
      clearTimeout(timer);
      if (grabs === 0) reject(new Error(`ffmpeg x11grab of ${display} ${JSON.stringify(area)} ended ${code}: ${errors.trim()}`));
      else resolve({ readings, grabs, unreadable, last });
    });
    grabber.stdout.on("data", (chunk: Buffer) => {
      pending.push(chunk);
      pendingBytes += chunk.length;
      while (pendingBytes >= size) {
        const joined = Buffer.concat(pending);
        const picture: Picture = { width: area.width, height: area.height, rgb: joined.subarray(0, size), at: Date.now() };
        pending = [joined.subarray(size)];
        pendingBytes = joined.length - size;
        last = picture;
        grabs++;
        const number = readCounter(picture);
        if (number === null) unreadable++;
        else if (readings.length === 0 || readings[readings.length - 1]!.number !== number) readings.push({ number, at: picture.at });
        if (readings.length >= (options.enough ?? Infinity)) return finish();
      }
    });
  });
}

// The text that a rectangle of the screen shows, as Debian's tesseract reads it: the grab scaled up three
// times and turned to dark text on a light ground, which it reads best. The picture stays in `png` for a
// person looking at a failure.
export async function readText(display: string, area: Geometry, png: string): Promise<string> {
  const grabbed = await run(
    "ffmpeg",
    ["-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size", `${area.width}x${area.height}`, "-i", `${display}+${area.x},${area.y}`, "-frames:v", "1", "-vf", "scale=iw*3:ih*3:flags=lanczos,format=gray,negate", png],
    { limitMs: 15_000 },
  );
  if (grabbed.code !== 0) throw new Error(`ffmpeg x11grab of ${display} ${JSON.stringify(area)} ended ${grabbed.code}: ${grabbed.stderr.trim()}`);
  // One thread: OpenMP's threads spin on a busy machine, and a read of one panel then takes seconds.
  const read = await run("tesseract", [png, "-", "--psm", "6"], { env: { ...process.env, OMP_THREAD_LIMIT: "1" }, limitMs: 30_000 });
  if (read.code !== 0) throw new Error(`tesseract could not read ${png} (exit ${read.code}): ${read.stderr.trim()}`);
  return read.stdout;
}

// The picture as a PNG (for ffmpeg and for a person looking at a failure).
export async function savePng(picture: Picture, file: string): Promise<void> {
  const raw = `${file}.rgb`;
  writeFileSync(raw, picture.rgb);
  const ran = await run("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", `${picture.width}x${picture.height}`, "-i", raw, file]);
  if (ran.code !== 0) throw new Error(`ffmpeg could not write ${file}: ${ran.stderr}`);
  await run("rm", ["-f", raw]);
}

// ffmpeg's SSIM ("All") of `shown` against `reference` scaled to its size, both without their top `skipTop`
// rows (in `shown`'s pixels).
export async function ssim(shownPng: string, referencePng: string, size: { width: number; height: number }, skipTop: number): Promise<number> {
  const crop = `crop=${size.width}:${size.height - skipTop}:0:${skipTop}`;
  const ran = await run("ffmpeg", [
    "-hide_banner",
    "-nostats",
    "-i",
    shownPng,
    "-i",
    referencePng,
    "-lavfi",
    `[0]format=rgb24,${crop}[b];[1]format=rgb24,scale=${size.width}:${size.height},${crop}[a];[b][a]ssim`,
    "-f",
    "null",
    "-",
  ]);
  const found = /All:([0-9.]+)/.exec(ran.stderr);
  if (ran.code !== 0 || !found) throw new Error(`ffmpeg ssim failed: ${ran.stderr.slice(-800)}`);
  return Number(found[1]);
}

// The screen rectangle of the counter's band in a game (or a stage tile showing it) that fills `area`.
export function counterBand(area: Geometry): Geometry {
  const sx = area.width / GAME.width;
  const sy = area.height / GAME.height;
  return { x: area.x + Math.round(COUNTER.x * sx), y: area.y + Math.round(COUNTER.y * sy), width: Math.round(COUNTER.bandWidth * sx), height: Math.round(COUNTER.bandHeight * sy) };
}

// The counter read from a picture of its band alone (`counterBand`).
export function readCounterBand(picture: Picture): number | null {
  return readCounter(picture, BAND);
}

export interface Sighting {
  number: number;
  atUs: number; // the machine's wall clock when x11grab took the picture, microseconds
}

// Grabs the counter's band of `band` at `rate` pictures a second until `stop`, keeping the first picture of
// every number with the wall-clock time x11grab stamped on it (its own timestamps in microseconds, kept by
// -copyts and printed by showinfo), so that grabs of two desktops compare on one clock whatever the pipe's delay.
export function watchCounterBand(display: string, band: Geometry, rate: number): { stop: () => Promise<{ sightings: Sighting[]; grabs: number; unreadable: number }> } {
  const size = band.width * band.height * 3;
  const grabber = spawn(
    "ffmpeg",
    ["-hide_banner", "-nostats", "-loglevel", "info", "-f", "x11grab", "-draw_mouse", "0", "-framerate", String(rate), "-video_size", `${band.width}x${band.height}`, "-i", `${display}+${band.x},${band.y}`,
      "-copyts", "-fps_mode", "passthrough", "-vf", "showinfo", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  const sightings: Sighting[] = [];
  const stamps: number[] = [];
  const pictures: Buffer[] = [];
  let grabs = 0;
  let unreadable = 0;
  let errors = "";
  let lineRest = "";
  let pending: Buffer = Buffer.alloc(0);
  const match = () => {
    while (stamps.length && pictures.length) {
      const atUs = stamps.shift()!;
      const rgb = pictures.shift()!;
      grabs++;
      const number = readCounterBand({ width: band.width, height: band.height, rgb, at: atUs / 1000 });
      if (number === null) unreadable++;
      else if (!sightings.length || sightings[sightings.length - 1]!.number !== number) sightings.push({ number, atUs });
    }
  };
  grabber.stderr.on("data", (chunk: Buffer) => {
    const lines = (lineRest + chunk.toString()).split("\n");
    lineRest = lines.pop()!;
    for (const line of lines) {
      // x11grab's time base is a microsecond; showinfo prints pts_time rounded to six digits, so pts it is.
      const found = /showinfo.* n: *\d+ pts: *(\d+) /.exec(line);
      if (found) stamps.push(Number(found[1]));
      else if (errors.length < 20_000) errors += line + "\n";
    }
    match();
  });
  grabber.stdout.on("data", (chunk: Buffer) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= size) {
      pictures.push(Buffer.from(pending.subarray(0, size)));
      pending = pending.subarray(size);
    }
    match();
  });
  const ended = new Promise<number | null>((resolve) => grabber.on("exit", (code) => resolve(code)));
  return {
    stop: async () => {
      grabber.kill("SIGINT");
      const killer = setTimeout(() => grabber.kill("SIGKILL"), 5000);
      await ended;
      clearTimeout(killer);
      match();
      if (grabs === 0) throw new Error(`ffmpeg x11grab of ${display} ${JSON.stringify(band)} took no picture: ${errors.trim().slice(-2000)}`);
      return { sightings, grabs, unreadable };
    },
  };
}
