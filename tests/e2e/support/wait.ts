// Waits on conditions, never on the clock alone: `waitFor` asks `probe` every `everyMs` until it gives a
// value (anything but undefined, null or false) or `limitMs` has passed; then it throws an error that names
// what was awaited and what `shown` says was there instead.
export interface WaitOptions {
  limitMs: number;
  what: string;
  everyMs?: number;
  shown?: () => Promise<string> | string;
}

export async function waitFor<T>(probe: () => Promise<T | undefined | null | false> | T | undefined | null | false, options: WaitOptions): Promise<T> {
  const until = Date.now() + options.limitMs;
  let lastError: unknown = null;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== null && value !== false) return value as T;
      lastError = null;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= until) break;
    await sleep(options.everyMs ?? 100);
  }
  let shown = "";
  try {
    shown = options.shown ? await options.shown() : "";
  } catch (error) {
    shown = `(could not tell: ${(error as Error).message})`;
  }
  const cause = lastError ? `; the last try failed: ${(lastError as Error).message}` : "";
  throw new Error(`waited ${options.limitMs / 1000} s for ${options.what}${cause}${shown ? `; instead: ${shown}` : ""}`);
}

// Only for pacing a probe loop (waitFor's own), never as a wait for something to happen.
export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
