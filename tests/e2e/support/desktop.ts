// A copy's desktop: its own Xvfb (the display number Xvfb picks itself) with openbox, started in the copy's
// namespace, and the windows on it as xdotool and xprop see them.
import { existsSync } from "node:fs";
import { type Child, run, runOrThrow, startInside } from "./processes";
import { waitFor } from "./wait";

export const SCREEN = { width: 1920, height: 1080 };

export interface Geometry {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Desktop {
  display: string;
  children: Child[];
}

// Display numbers from a range of this process's own (Xvfb's own choice races between servers started
// at the same moment in different namespaces, which then share a number); a number whose lock file exists
// is skipped, and a server that still loses the race and exits is started again on the next number.
let nextDisplay = 300 + (process.pid % 300) * 8;

function freeDisplay(): number {
  for (;;) {
    const number = nextDisplay++;
    if (!existsSync(`/tmp/.X${number}-lock`) && !existsSync(`/tmp/.X11-unix/X${number}`)) return number;
  }
}

function startXvfb(ns: string | null, env: NodeJS.ProcessEnv): Promise<{ child: Child; display: string }> {
  const number = freeDisplay();
  const child = startInside(ns, "Xvfb", "Xvfb", [`:${number}`, "-displayfd", "3", "-screen", "0", `${SCREEN.width}x${SCREEN.height}x24`, "-nolisten", "tcp", "-noreset"], {
    env,
    extraPipes: 1,
  });
  return new Promise((resolve, reject) => {
    let text = "";
    child.process.stdio[3]?.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes("\n")) resolve({ child, display: `:${text.trim()}` });
    });
    void child.ended.then((ended) => reject(new Error(`Xvfb :${number} ended (${ended.code ?? ended.signal}) before it was ready: ${child.output()}`)));
  });
}

// Started again on another number, up to five times.
export async function startDesktop(ns: string | null, env: NodeJS.ProcessEnv): Promise<Desktop> {
  let lastError: Error | null = null;
  for (let attempt = 0; attempt < 5; attempt++) {
    try {
      const { child, display } = await startXvfb(ns, env);
      const withDisplay = { ...env, DISPLAY: display };
      const openbox = startInside(ns, "openbox", "openbox", [], { env: withDisplay });
      // openbox has taken the screen once it has set its supporting window.
      await waitFor(async () => (await run("xprop", ["-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"])).stdout.includes("window id"), {
        limitMs: 10_000,
        what: `openbox on ${display}`,
        shown: () => openbox.output(),
      });
      return { display, children: [child, openbox] };
    } catch (error) {
      lastError = error as Error;
    }
  }
  throw lastError ?? new Error("Xvfb did not start");
}

// The ids of the visible windows whose name matches (xdotool's extended regular expression).
export async function windowsNamed(display: string, pattern: string): Promise<number[]> {
  const ran = await run("xdotool", ["search", "--onlyvisible", "--name", pattern], { env: { ...process.env, DISPLAY: display } });
  return ran.stdout
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map(Number);
}

export async function windowName(display: string, id: number): Promise<string> {
  const ran = await run("xdotool", ["getwindowname", String(id)], { env: { ...process.env, DISPLAY: display } });
  return ran.stdout.trim();
}

// Where the window's own area is on the screen (xwininfo's absolute corner: inside any frame the window
// manager put around it) and its size.
export async function geometry(display: string, id: number): Promise<Geometry> {
  const text = await runOrThrow("xwininfo", ["-display", display, "-id", String(id)]);
  const value = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(text)?.[1] ?? NaN);
  return { x: value("Absolute upper-left X"), y: value("Absolute upper-left Y"), width: value("Width"), height: value("Height") };
}

// Asks the window manager to move the window; the caller waits for the geometry it needs.
export async function moveWindow(display: string, id: number, x: number, y: number): Promise<void> {
  await runOrThrow("xdotool", ["windowmove", String(id), String(x), String(y)], { env: { ...process.env, DISPLAY: display } });
}

// The names of every visible window, for a failure's report.
export async function describeWindows(display: string): Promise<string> {
  const ids = await windowsNamed(display, ".*");
  const names = await Promise.all(ids.map(async (id) => `${id} "${await windowName(display, id)}" ${JSON.stringify(await geometry(display, id).catch(() => null))}`));
  return `windows on ${display}: ${names.join("; ") || "none"}`;
}

export async function key(display: string, id: number, keys: string): Promise<void> {
  await runOrThrow("xdotool", ["key", "--window", String(id), keys], { env: { ...process.env, DISPLAY: display } });
}
