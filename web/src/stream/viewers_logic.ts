// What the viewers card shows and announces, without drawing.
import { isBlank, isolate, nameList, withoutBidiControls } from "../text/text";
import type { StreamStatus, ViewerRow } from "../state/stream";

export function viewerName(name: string): string {
  const stripped = withoutBidiControls(name);
  return isBlank(stripped) ? "Unnamed" : stripped;
}

export const isFull = (status: StreamStatus): boolean => status.viewers >= status.viewerCap;

export function sectionHeading(rows: readonly ViewerRow[]): string {
  const watching = rows.filter((row) => row.state === "watching").length;
  const requests = rows.length - watching;
  return `Viewers (${watching})${requests > 0 ? ` · ${requests} ${requests === 1 ? "request" : "requests"}` : ""}`;
}

export function inviteUsesText(uses: ViewerRow["inviteUses"]): string | null {
  if (!uses) return null;
  if (uses.limit !== null) return `Invite used ${uses.used} of ${uses.limit}`;
  return uses.used === 1 ? "Invite used 1 time" : `Invite used ${uses.used} times`;
}

export function pathText(path: ViewerRow["path"]): string | null {
  if (!path) return null;
  if (path.type === "direct") return "Direct";
  if (path.type === "relay") return "Relay";
  return `via ${isolate(viewerName(path.parentName))}`;
}

// Minutes and two-digit seconds, or from one hour on hours, two-digit minutes and seconds; never below 0.
export function timeWatched(nowMs: number, sinceMs: number): string {
  const total = Math.max(0, Math.floor((nowMs - sinceMs) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, "0");
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, "0")}:${seconds}` : `${minutes}:${seconds}`;
}

export function detailsLine(row: ViewerRow): string {
  const ping = row.rttMs === null ? "Ping not measured yet" : `Ping ${Math.round(row.rttMs)} ms`;
  const frames = row.framesDropped === 1 ? "1 frame dropped" : `${row.framesDropped} frames dropped`;
  return `${row.joinedVia === "discord" ? "Joined from Discord · " : ""}${ping} · ${frames} · Key ${row.fingerprint}`;
}

export interface Changes {
  joined: string[];
  left: string[];
  asked: string[];
}

// Compares the previous list with the new one; joined and left only when the card announces joins itself.
export function viewerChanges(before: readonly ViewerRow[], after: readonly ViewerRow[], announceJoins: boolean): Changes {
  const idsIn = (rows: readonly ViewerRow[], state: ViewerRow["state"]) =>
    new Set(rows.filter((row) => row.state === state).map((row) => row.id));
  const watchingBefore = idsIn(before, "watching");
  const watchingAfter = idsIn(after, "watching");
  const pendingBefore = idsIn(before, "pending");
  const named = (row: ViewerRow) => isolate(viewerName(row.name));
  return {
    joined: announceJoins ? after.filter((row) => row.state === "watching" && !watchingBefore.has(row.id)).map(named) : [],
    left: announceJoins ? before.filter((row) => row.state === "watching" && !watchingAfter.has(row.id)).map(named) : [],
    asked: after.filter((row) => row.state === "pending" && !pendingBefore.has(row.id)).map(named),
  };
}

export function changesText(changes: Changes): string | null {
  let text = "";
  if (changes.joined.length > 0) text += `${nameList(changes.joined)} joined. `;
  if (changes.left.length > 0) text += `${nameList(changes.left)} left. `;
  if (changes.asked.length > 0) text += `${nameList(changes.asked)} ${changes.asked.length === 1 ? "wants" : "want"} to watch. `;
  return text === "" ? null : text;
}
