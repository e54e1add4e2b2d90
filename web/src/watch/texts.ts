// The Watch tab's words. A text that holds a name is a list of parts, so that the screen can set the name in
// its own bidirectional isolate; `plain` gives the same words as one string with the name isolated.
import { isBlank, isolate } from "../text/text";
import type { WatchErrorKind } from "./watch";
import type { WatchStatus } from "./rows";

export type Part = string | { name: string };
export type Words = Part[];

export function plain(words: Words): string {
  return words.map((part) => (typeof part === "string" ? part : isolate(part.name))).join("");
}

const hasName = (name: string | null): name is string => name !== null && !isBlank(name);
// name, or "the streamer"; Name at the start of a sentence.
const lower = (name: string | null): Part => (hasName(name) ? { name } : "the streamer");
const upper = (name: string | null): Part => (hasName(name) ? { name } : "The streamer");

export const unnamed = (name: string | null): string => (hasName(name) ? name : "Unnamed streamer");

export const CANT_REACH_TIPS = [
  "Try another network, like your home Wi-Fi instead of a phone hotspot.",
  "Turn on UPnP in your router's settings, then try again.",
];

export interface ShownState {
  state: WatchStatus["state"];
  message: WatchStatus["message"];
  requiredAppVersion: string | null;
  blocked: boolean;
}

export function stateWords(shown: ShownState, name: string | null): Words {
  switch (shown.state) {
    case "confirming":
      return ["Waiting for you to confirm."];
    case "connecting":
      return ["Connecting to ", lower(name), "…"];
    case "waitingForApproval":
      return ["Waiting for ", lower(name), " to let you in…"];
    case "watching":
      return ["Watching ", lower(name), "."];
    case "cantReachDirectly":
      return [
        "Can't reach ",
        lower(name),
        " directly. Your network blocks peer-to-peer (common on mobile hotspots and some school or work networks).",
      ];
    case "reconnecting":
      return ["Reconnecting to ", lower(name), "…"];
    case "updateRequired":
      return [
        upper(name),
        shown.requiredAppVersion !== null ? ` needs Quillmere ${shown.requiredAppVersion} or newer` : " needs a newer Quillmere",
        ". Update Quillmere to watch.",
      ];
    case "kicked":
      return [upper(name), shown.blocked ? " removed you from the stream and blocked you." : " removed you from the stream."];
    case "denied":
      switch (shown.message) {
        case "streamFull":
          return [upper(name), "'s stream is full."];
        case "approvalTimedOut":
          return [upper(name), " didn't answer in time."];
        case "streamerOutdated":
          return [upper(name), " has an older Quillmere. Ask them to update."];
        default:
          return [upper(name), " didn't let you in."];
      }
    case "ended":
      switch (shown.message) {
        case "streamerStopped":
          return [upper(name), " stopped streaming."];
        case "streamerError":
          return [upper(name), "'s stream stopped because of a problem."];
        case "streamerAppClosed":
          return [upper(name), " closed Quillmere."];
        case "connectionLost":
          return ["Lost the connection to ", lower(name), "."];
        case "noHardwareDecoder":
          return ["Your graphics card can't play this stream."];
        case "internalError":
          return ["Something went wrong, so the stream stopped."];
        default:
          return ["The stream ended."];
      }
  }
}

export const WATCH_ERROR_TEXTS: Record<WatchErrorKind, string> = {
  invalidInvite: "That invite isn't valid. Ask your friend to copy it again.",
  inviteExpired: "That invite has expired. Ask your friend for a new one.",
  tooManyWatches: "You're already watching 4 streams. Remove one to add another.",
  alreadyWatching: "You're already watching that stream.",
  unknownWatch: "That stream isn't in your list any more.",
  customRelayConsentMismatch: "The invite's relay changed. Paste the invite again.",
  invalidLayout: "Couldn't change the layout. Try again.",
  noHardwareDecoder: "Your graphics card can't play video streams, so this PC can't watch.",
  captionsUnavailable:
    "Name labels can't be shown on this PC, so you can't see who each stream is from. Check each stream's key in this list before you trust it.",
  commandFailed: "Something went wrong. Try again.",
};

export function watchErrorText(error: WatchErrorKind | null): string {
  return error === null ? "" : WATCH_ERROR_TEXTS[error];
}

export const INVITE_REASON_TEXTS = {
  empty: "Paste an invite first.",
  tooLong: "That's too long to be an invite.",
  notInvite: "That doesn't look like a Quillmere invite. Copy the whole link from Discord and paste it again.",
  full: "You're watching 4 streams, the most at once. Remove one to add another.",
} as const;

export function countdownText(seconds: number): string {
  return seconds > 0 ? `Trying again in ${seconds} s.` : "Trying again now…";
}

export function pathText(path: { type: string; parentName?: string } | null): Words | null {
  if (!path) return null;
  if (path.type === "direct") return ["Connected directly."];
  if (path.type === "relay") return ["Connected through a relay."];
  const parent = path.parentName ?? "";
  return isBlank(parent) ? ["Watching via another viewer."] : ["Watching via ", { name: parent }, "."];
}

// The confirmation dialog's title: the name without bidirectional controls, isolated.
export function confirmTitle(name: string | null, stripped: (text: string) => string): string {
  const cleaned = stripped(name ?? "");
  return isBlank(cleaned) ? "Watch this stream?" : `Watch ${isolate(cleaned)}'s stream?`;
}
