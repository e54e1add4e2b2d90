// What the Stream section shows, worked out from the store's state without drawing.
import { isolate, withoutEmbeddings } from "../text/text";
import type { Source, StreamState, StreamStatus } from "../state/stream";
import { TEXTS } from "./texts";

export const onAir = (state: StreamState): boolean => state === "live" || state === "stopping";

export function badgeDetail(status: StreamStatus): string | null {
  if (!onAir(status.state)) return null;
  let detail = `${status.paused ? "Paused · " : ""}${status.viewers} watching`;
  if (status.pending > 0) detail += ` · ${status.pending} waiting`;
  return detail;
}

export function sourceLabel(source: Source): string {
  return `${isolate(withoutEmbeddings(source.name))}${source.kind === "window" ? " (window)" : ""}`;
}

// The setup picker's selection: the picked source while it is listed; the first source when none was picked.
export function selectedSource(sources: Source[] | null, picked: string | null): string | null {
  if (!sources) return null;
  if (picked === null) return sources[0]?.id ?? null;
  return sources.some((source) => source.id === picked) ? picked : null;
}

export function setupHint(sources: Source[] | null, picked: string | null): string | null {
  if (sources === null) return TEXTS.hintLooking;
  if (selectedSource(sources, picked) !== null) return null;
  if (picked !== null && sources.length > 0) return TEXTS.hintPickedClosed;
  return TEXTS.hintOpenGame;
}

export function qualityLine(status: StreamStatus): string {
  if (!status.rung) return `${status.auto ? "Auto · " : ""}Starting…`;
  return `${status.rung.h}p${status.rung.fps}${status.auto ? " · auto" : ""}`;
}

export function uploadBar(status: StreamStatus): { value: number; max: number; text: string } {
  const max = Math.max(status.bitrateBps * Math.max(status.viewerCap, 1), status.uploadBps, 1);
  return { value: status.uploadBps, max, text: `${(status.uploadBps / 1_000_000).toFixed(1)} Mbps` };
}

const CTRL = /^(commandorcontrol|cmdorctrl|control)$/i;
export function hotkeyKeys(shortcut: string | null): string[] {
  if (!shortcut) return [];
  return shortcut
    .split("+")
    .map((part) => part.trim())
    .filter((part) => part !== "")
    .slice(0, 5)
    .map((part) => (CTRL.test(part) ? "Ctrl" : part));
}

export function stopDescription(viewers: number): string {
  if (viewers === 0) return "No one is watching right now.";
  if (viewers === 1) return "1 person watching will be disconnected.";
  return `${viewers} people watching will be disconnected.`;
}

// The masked invite is shown after an accepted copy at the copied number and the one after it.
export function inviteRevealed(copiedSeq: number | null, inviteSeq: number): boolean {
  return copiedSeq !== null && (inviteSeq === copiedSeq || inviteSeq === copiedSeq + 1);
}
