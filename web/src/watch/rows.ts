// Readers of the engine's watch events: the rows of "watching" and the payload of "watchStatus". Every field
// is re-read and bounded; a row or status that fails its id or state is dropped.
import { isObject, isOneOf } from "../contract/vocabulary";
import { HEX64, cutCodePoints } from "../text/text";

export const MAX_WATCHES = 4;
export const NAME_POINTS = 64;

export const WATCH_STATES = [
  "confirming",
  "connecting",
  "waitingForApproval",
  "watching",
  "cantReachDirectly",
  "reconnecting",
  "updateRequired",
  "denied",
  "kicked",
  "ended",
] as const;
export type WatchState = (typeof WATCH_STATES)[number];

export const WATCH_MESSAGES = [
  "cantReachDirectlyTips",
  "notAdmitted",
  "streamFull",
  "approvalTimedOut",
  "streamerOutdated",
  "streamerStopped",
  "streamerError",
  "streamerAppClosed",
  "connectionLost",
  "noHardwareDecoder",
  "internalError",
] as const;
export type WatchMessage = (typeof WATCH_MESSAGES)[number];

export type WatchPath = { type: "direct" } | { type: "relay" } | { type: "via"; parentId: string; parentName: string };

export interface WatchRow {
  watchId: string;
  streamerName: string | null;
  fingerprint: string;
  state: WatchState;
  volume: number;
  muted: boolean;
  focused: boolean;
  poppedOut: boolean;
  captionsUnavailable: boolean;
  path: WatchPath | null;
  tileNumber: number | null;
  reconnectInS: number | null;
}

export type KnownStreamer =
  | { type: "known"; savedName: string }
  | { type: "new" }
  | { type: "sameNameDifferentKey"; knownName: string; knownFingerprint: string };

export interface WatchStatus {
  watchId: string;
  state: WatchState;
  streamerName: string | null;
  fingerprint: string;
  knownStreamer: KnownStreamer;
  customRelayHost: string | null;
  relayUnusable: boolean;
  requiredAppVersion: string | null;
  blocked: boolean;
  message: WatchMessage | null;
}

// "w0", or "w" and 1 to 10 digits without a leading zero.
const WATCH_ID = /^w(?:0|[1-9][0-9]{0,9})$/;
export function isWatchId(value: unknown): value is string {
  return typeof value === "string" && value.length <= 11 && WATCH_ID.test(value);
}

function nameOrNull(value: unknown): string | null {
  return typeof value === "string" ? cutCodePoints(value, NAME_POINTS) : null;
}

function nameOrEmpty(value: unknown): string {
  return typeof value === "string" ? cutCodePoints(value, NAME_POINTS) : "";
}

// The short-id form: ASCII letters, digits and '-' kept, upper-cased, at most 14 characters.
export function cleanFingerprint(value: unknown): string {
  if (typeof value !== "string") return "";
  let out = "";
  for (let i = 0; i < value.length && out.length < 14; i++) {
    const ch = value[i]!;
    if (/[A-Za-z0-9-]/.test(ch)) out += ch.toUpperCase();
  }
  return out;
}

const flag = (value: unknown) => value === true;

function integerWithin(value: unknown, low: number, high: number): number | null {
  return Number.isInteger(value) && (value as number) >= low && (value as number) <= high ? (value as number) : null;
}

export function readWatchPath(value: unknown): WatchPath | null {
  if (!isObject(value)) return null;
  if (value.type === "direct" || value.type === "relay") return { type: value.type };
  if (value.type === "via" && typeof value.parentId === "string" && HEX64.test(value.parentId)) {
    return { type: "via", parentId: value.parentId, parentName: nameOrEmpty(value.parentName) };
  }
  return null;
}

export function readWatchRow(value: unknown): WatchRow | null {
  if (!isObject(value) || !isWatchId(value.watchId) || !isOneOf(WATCH_STATES, value.state)) return null;
  const volume = value.volume;
  return {
    watchId: value.watchId,
    streamerName: nameOrNull(value.streamerName),
    fingerprint: cleanFingerprint(value.fingerprint),
    state: value.state,
    volume: typeof volume === "number" && Number.isFinite(volume) ? Math.min(Math.max(Math.round(volume), 0), 100) : 0,
    muted: flag(value.muted),
    focused: flag(value.focused),
    poppedOut: flag(value.poppedOut),
    captionsUnavailable: flag(value.captionsUnavailable),
    path: readWatchPath(value.path),
    tileNumber: integerWithin(value.tileNumber, 1, 16),
    reconnectInS: integerWithin(value.reconnectInS, 0, 120),
  };
}

// The first four valid rows of a "watching" event, a repeated id dropped.
export function readWatchRows(value: unknown): WatchRow[] {
  if (!Array.isArray(value)) return [];
  const rows: WatchRow[] = [];
  for (let i = 0; i < value.length && rows.length < MAX_WATCHES; i++) {
    const row = readWatchRow(value[i]);
    if (row && !rows.some((r) => r.watchId === row.watchId)) rows.push(row);
  }
  return rows;
}

function readKnownStreamer(value: unknown): KnownStreamer {
  if (isObject(value)) {
    if (value.type === "known") return { type: "known", savedName: nameOrEmpty(value.savedName) };
    if (value.type === "sameNameDifferentKey") {
      return { type: "sameNameDifferentKey", knownName: nameOrEmpty(value.knownName), knownFingerprint: cleanFingerprint(value.knownFingerprint) };
    }
  }
  return { type: "new" };
}

// Two or more dot-separated labels of ASCII letters, digits and '-', each starting and ending with a letter or
// digit; at most 128 characters. A port, a path or a single label fails.
const HOST = /^[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+$/;
export function isRelayHost(value: unknown): value is string {
  return typeof value === "string" && value.length <= 128 && HOST.test(value);
}

const APP_VERSION = /^[0-9]{1,5}(?:\.[0-9]{1,5}){0,3}(?:-[A-Za-z0-9.]{1,32})?$/;

export function readWatchStatus(value: unknown): WatchStatus | null {
  if (!isObject(value) || !isWatchId(value.watchId) || !isOneOf(WATCH_STATES, value.state)) return null;
  const host = value.customRelayHost;
  const hostGiven = host !== undefined && host !== null;
  const version = value.requiredAppVersion;
  return {
    watchId: value.watchId,
    state: value.state,
    streamerName: nameOrNull(value.streamerName),
    fingerprint: cleanFingerprint(value.fingerprint),
    knownStreamer: readKnownStreamer(value.knownStreamer),
    customRelayHost: isRelayHost(host) ? host : null,
    relayUnusable: hostGiven && !isRelayHost(host),
    requiredAppVersion: typeof version === "string" && version.length <= 64 && APP_VERSION.test(version) ? version : null,
    blocked: flag(value.blocked),
    message: isOneOf(WATCH_MESSAGES, value.message) ? value.message : null,
  };
}
