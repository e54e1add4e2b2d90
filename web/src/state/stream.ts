// The stream side's state: a pure reducer over node events and page actions. Everything taken from an event
// is bounded before it is stored, and an event the reducer does not use gives back the same state object.
import { HEX64, asText, cutCodePoints, cutUnits, isFiniteAtLeastZero } from "../text/text";
import { isObject } from "../contract/vocabulary";

export type StreamState = "offline" | "starting" | "live" | "stopping";
const STREAM_STATES: readonly string[] = ["offline", "starting", "live", "stopping"];

export interface Rung {
  w: number;
  h: number;
  fps: number;
}

export interface StreamStatus {
  state: StreamState;
  viewers: number;
  pending: number;
  viewerCap: number;
  uploadBps: number;
  bitrateBps: number;
  paused: boolean;
  rung: Rung | null;
  auto: boolean;
}

export interface Source {
  id: string;
  name: string;
  kind: "window" | "display";
}

export type WatchPath = { type: "direct" } | { type: "relay" } | { type: "via"; parentId: string; parentName: string };

export interface ViewerRow {
  id: string;
  state: "pending" | "watching";
  name: string;
  fingerprint: string;
  seenBefore: boolean;
  inviteUses: { used: number; limit: number | null } | null;
  quality: "good" | "fair" | "poor" | null;
  path: WatchPath | null;
  watchingSinceMs: number | null;
  rttMs: number | null;
  framesDropped: number;
  mixedScriptName: boolean;
  joinedVia: "invite" | "discord";
}

export type LiveOp = "pause" | "switchSource";

export interface PendingOp {
  op: LiveOp;
  at: number;
  previousSourceId: string | null;
  paused: boolean;
}

export interface LiveRecord {
  sourceId: string | null;
  pending: PendingOp | null;
  unavailable: LiveOp[];
}

export interface Toast {
  id: string;
  message: string;
}

export interface StreamSideState {
  status: StreamStatus;
  sources: Source[] | null;
  invitePreview: string | null;
  inviteSeq: number;
  fpsCapTip: boolean;
  viewers: ViewerRow[];
  error: string | null;
  errorSeq: number;  // counts the stream side's "error" events, so that a busy control sees each refusal
  live: LiveRecord;
  activity: { toasts: Toast[]; seq: number };
}

export type StreamAction =
  | { type: "event"; event: unknown; at: number }
  | { type: "goLiveSent"; sourceId: string }
  | { type: "liveOpSent"; op: LiveOp; at: number; sourceId?: string }
  | { type: "liveOpFailed"; at: number }
  | { type: "dismissActivity"; id: string }
  | { type: "clearActivity" }
  | { type: "commandFailed" }
  | { type: "clearError" }
  | { type: "dismissTip" };

export const LIMITS = {
  sources: 64,
  sourceText: 256,
  viewers: 32,
  name: 64,
  fingerprint: 14,
  invitePreview: 128,
  toasts: 3,
  activityNameRead: 512,
  errorKind: 64,
  pendingExpiryMs: 5000,
} as const;

export const OFFLINE_STATUS: StreamStatus = Object.freeze({
  state: "offline",
  viewers: 0,
  pending: 0,
  viewerCap: 0,
  uploadBps: 0,
  bitrateBps: 0,
  paused: false,
  rung: null,
  auto: false,
}) as StreamStatus;

export function initialStreamState(): StreamSideState {
  return {
    status: OFFLINE_STATUS,
    sources: null,
    invitePreview: null,
    inviteSeq: 0,
    fpsCapTip: false,
    viewers: [],
    error: null,
    errorSeq: 0,
    live: { sourceId: null, pending: null, unavailable: [] },
    activity: { toasts: [], seq: 0 },
  };
}

// The nine kinds of the watch side, which this store leaves alone.
const WATCH_KINDS: readonly string[] = [
  "invalidInvite",
  "inviteExpired",
  "tooManyWatches",
  "alreadyWatching",
  "unknownWatch",
  "customRelayConsentMismatch",
  "invalidLayout",
  "noHardwareDecoder",
  "captionsUnavailable",
];

const positive = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0);
const wholeIn = (value: unknown, max: number): boolean =>
  typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= max;

function readRung(value: unknown): Rung | null {
  if (!isObject(value)) return null;
  const { w, h, fps } = value;
  if (!wholeIn(w, 7680) || !wholeIn(h, 4320) || !wholeIn(fps, 480)) return null;
  return { w: w as number, h: h as number, fps: fps as number };
}

export function readStatus(event: Record<string, unknown>): StreamStatus | null {
  if (typeof event.state !== "string" || !STREAM_STATES.includes(event.state)) return null;
  const state = event.state as StreamState;
  return {
    state,
    viewers: positive(event.viewers),
    pending: positive(event.pending),
    viewerCap: positive(event.viewerCap),
    uploadBps: positive(event.uploadBps),
    bitrateBps: positive(event.bitrateBps),
    paused: event.paused === true,
    rung: state === "offline" ? null : readRung(event.rung),
    auto: event.auto === true,
  };
}

export function readSources(value: unknown): Source[] | null {
  if (!Array.isArray(value)) return null;
  const sources: Source[] = [];
  for (const entry of value) {
    if (sources.length === LIMITS.sources) break;
    if (!isObject(entry)) continue;
    const { id } = entry;
    if (typeof id !== "string" || id.length < 1 || id.length > LIMITS.sourceText) continue;
    sources.push({
      id,
      name: cutUnits(asText(entry.name), LIMITS.sourceText),
      kind: entry.kind === "window" ? "window" : "display",
    });
  }
  return sources;
}

function readPath(value: unknown): WatchPath | null {
  if (!isObject(value)) return null;
  if (value.type === "direct" || value.type === "relay") return { type: value.type };
  if (value.type !== "via") return null;
  if (typeof value.parentId !== "string" || !HEX64.test(value.parentId)) return null;
  return {
    type: "via",
    parentId: value.parentId,
    parentName: typeof value.parentName === "string" ? cutCodePoints(value.parentName, LIMITS.name) : "",
  };
}

// ASCII letters, digits and "-" only, upper-cased, at most 14: the scan stops once 14 are kept, so that a
// long hostile value costs no more than a short one.
function readFingerprint(value: unknown): string {
  const text = asText(value);
  let kept = "";
  for (let i = 0; i < text.length && kept.length < LIMITS.fingerprint; i++) {
    const c = text.charCodeAt(i);
    const letter = (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a);
    if (letter || (c >= 0x30 && c <= 0x39) || c === 0x2d) kept += letter ? text[i]!.toUpperCase() : text[i];
  }
  return kept;
}

export function readViewerRow(value: unknown): ViewerRow | null {
  if (!isObject(value)) return null;
  const { id, state } = value;
  if (typeof id !== "string" || !HEX64.test(id)) return null;
  if (state !== "pending" && state !== "watching") return null;
  const uses = value.inviteUses;
  const quality = value.quality;
  return {
    id,
    state,
    name: typeof value.name === "string" ? cutCodePoints(value.name, LIMITS.name) : "",
    fingerprint: readFingerprint(value.fingerprint),
    seenBefore: value.seenBefore === true,
    inviteUses: isObject(uses)
      ? {
          used: isFiniteAtLeastZero(uses.used) ? uses.used : 0,
          limit: isFiniteAtLeastZero(uses.limit) ? uses.limit : null,
        }
      : null,
    quality: quality === "good" || quality === "fair" || quality === "poor" ? quality : null,
    path: readPath(value.path),
    watchingSinceMs: isFiniteAtLeastZero(value.watchingSinceMs) ? value.watchingSinceMs : null,
    rttMs: isFiniteAtLeastZero(value.rttMs) ? value.rttMs : null,
    framesDropped: isFiniteAtLeastZero(value.framesDropped) ? value.framesDropped : 0,
    mixedScriptName: value.mixedScriptName === true,
    joinedVia: value.joinedVia === "discord" ? "discord" : "invite",
  };
}

export function readViewers(value: unknown): ViewerRow[] {
  if (!Array.isArray(value)) return [];
  const rows: ViewerRow[] = [];
  const ids = new Set<string>();
  for (const entry of value) {
    if (rows.length === LIMITS.viewers) break;
    const row = readViewerRow(entry);
    if (!row || ids.has(row.id)) continue;
    ids.add(row.id);
    rows.push(row);
  }
  return rows;
}

// The name of a join or leave: at most 512 characters read, controls, format characters and line and
// paragraph separators removed (the zero-width joiner kept), 64 code points, trimmed; "Someone" when empty.
const ACTIVITY_DROPPED = /[\p{Cc}\p{Zl}\p{Zp}]|(?!\u200d)\p{Cf}/gu;
export function activityName(value: unknown): string {
  if (typeof value !== "string") return "Someone";
  const cleaned = cutCodePoints(cutUnits(value, LIMITS.activityNameRead).replace(ACTIVITY_DROPPED, ""), LIMITS.name).trim();
  return cleaned === "" ? "Someone" : cleaned;
}

function expire(live: LiveRecord, at: number): LiveRecord {
  if (live.pending && at - live.pending.at > LIMITS.pendingExpiryMs) return { ...live, pending: null };
  return live;
}

function settleByStatus(live: LiveRecord, status: StreamStatus): LiveRecord {
  const pending = live.pending;
  if (!pending) return live;
  if (status.state === "offline" || (pending.op === "pause" && status.paused !== pending.paused)) {
    return { ...live, pending: null };
  }
  return live;
}

function refuses(kind: string, op: LiveOp): boolean {
  if (op === "pause") return kind === "unsupported" || kind === "notLive";
  return kind === "unsupported" || kind === "notLive" || kind === "sourceNotFound";
}

function applyError(state: StreamSideState, event: Record<string, unknown>, at: number): StreamSideState {
  const kind = event.kind;
  if (typeof kind !== "string" || WATCH_KINDS.includes(kind)) return state;
  const live = expire(state.live, at);
  const pending = live.pending;
  const errorSeq = state.errorSeq + 1;
  if (pending && refuses(kind, pending.op)) {
    const refused: LiveRecord = {
      sourceId: pending.op === "switchSource" ? pending.previousSourceId : live.sourceId,
      pending: null,
      unavailable:
        kind === "unsupported" && !live.unavailable.includes(pending.op) ? [...live.unavailable, pending.op] : live.unavailable,
    };
    if (kind === "unsupported") return { ...state, live: refused, errorSeq };
    return { ...state, live: refused, error: cutUnits(kind, LIMITS.errorKind), errorSeq };
  }
  return { ...state, live, error: cutUnits(kind, LIMITS.errorKind), errorSeq };
}

function applyActivity(state: StreamSideState, event: Record<string, unknown>): StreamSideState {
  if ((event.activity !== "joined" && event.activity !== "left") || typeof event.id !== "string" || !HEX64.test(event.id)) {
    return state;
  }
  const seq = state.activity.seq + 1;
  const message = `\u2068${activityName(event.name)}\u2069${event.activity === "joined" ? " joined your stream" : " left"}`;
  const toasts = [...state.activity.toasts, { id: `activity-${seq}`, message }].slice(-LIMITS.toasts);
  return { ...state, activity: { toasts, seq } };
}

function applyEvent(state: StreamSideState, event: unknown, at: number): StreamSideState {
  if (!isObject(event)) return state;
  switch (event.type) {
    case "streamStatus": {
      const status = readStatus(event);
      if (!status) return state;
      const live = settleByStatus(expire(state.live, at), status);
      const next: StreamSideState = { ...state, status, live };
      if (status.state === "offline") {
        next.invitePreview = null;
        next.fpsCapTip = false;
        next.viewers = state.viewers.length === 0 ? state.viewers : [];
      }
      return next;
    }
    case "sources": {
      const sources = readSources(event.sources);
      return sources ? { ...state, sources } : state;
    }
    case "viewers": {
      const viewers = readViewers(event.viewers);
      if (viewers.length === 0 && state.viewers.length === 0) return state;
      return { ...state, viewers };
    }
    case "inviteReady":
      return { ...state, invitePreview: cutUnits(asText(event.maskedPreview), LIMITS.invitePreview), inviteSeq: state.inviteSeq + 1 };
    case "tip":
      return event.kind === "fpsCap" && !state.fpsCapTip ? { ...state, fpsCapTip: true } : state;
    case "error":
      return applyError(state, event, at);
    case "viewerActivity":
      return applyActivity(state, event);
    default:
      return state;
  }
}

export function streamReducer(state: StreamSideState, action: StreamAction): StreamSideState {
  switch (action.type) {
    case "event":
      return applyEvent(state, action.event, action.at);
    case "goLiveSent":
      return { ...state, live: { sourceId: action.sourceId, pending: null, unavailable: [] } };
    case "liveOpSent": {
      const pending: PendingOp = {
        op: action.op,
        at: action.at,
        previousSourceId: state.live.sourceId,
        paused: state.status.paused,
      };
      const sourceId = action.op === "switchSource" && action.sourceId !== undefined ? action.sourceId : state.live.sourceId;
      return { ...state, live: { ...state.live, pending, sourceId } };
    }
    case "liveOpFailed": {
      const pending = state.live.pending;
      if (!pending || pending.at !== action.at) return state;
      const sourceId = pending.op === "switchSource" ? pending.previousSourceId : state.live.sourceId;
      return { ...state, live: { ...state.live, pending: null, sourceId } };
    }
    case "dismissActivity": {
      const toasts = state.activity.toasts.filter((toast) => toast.id !== action.id);
      return toasts.length === state.activity.toasts.length ? state : { ...state, activity: { ...state.activity, toasts } };
    }
    case "clearActivity":
      return state.activity.toasts.length === 0 ? state : { ...state, activity: { ...state.activity, toasts: [] } };
    case "commandFailed":
      return state.error === "commandFailed" ? state : { ...state, error: "commandFailed" };
    case "clearError":
      return state.error === null ? state : { ...state, error: null };
    case "dismissTip":
      return state.fpsCapTip ? { ...state, fpsCapTip: false } : state;
    default:
      return state;
  }
}
