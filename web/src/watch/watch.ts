// The watch side's state: one pure reducer over node events and the page's own marks, and what the screens
// derive from it (the pending confirmation, the count, the entries, whether a retry is offered). An event or
// action that changes nothing gives back the same state object.
import { isObject, isOneOf } from "../contract/vocabulary";
import { type Layout, readLayout } from "../layouts/layout";
import { MAX_WATCHES, type WatchRow, type WatchStatus, readWatchRows, readWatchStatus } from "./rows";

export const MAX_STATUSES = 16;

export const WATCH_ERROR_KINDS = [
  "invalidInvite",
  "inviteExpired",
  "tooManyWatches",
  "alreadyWatching",
  "unknownWatch",
  "customRelayConsentMismatch",
  "invalidLayout",
  "noHardwareDecoder",
  "captionsUnavailable",
] as const;
export type WatchErrorKind = (typeof WATCH_ERROR_KINDS)[number] | "commandFailed";

export interface WatchSideState {
  rows: WatchRow[];
  statuses: WatchStatus[];
  answered: ReadonlySet<string>;
  consent: ReadonlyMap<string, string>;
  retried: ReadonlySet<string>;
  removed: ReadonlySet<string>;
  layout: Layout | null;
  error: WatchErrorKind | null;
  announcement: { watchId: string; seq: number } | null;
}

export type WatchAction =
  | { type: "event"; event: unknown }
  | { type: "commandFailed" }
  | { type: "clearError" }
  | { type: "confirmed"; watchId: string; relayHost: string | null }
  | { type: "unanswered"; watchId: string }
  | { type: "retried"; watchId: string }
  | { type: "unretried"; watchId: string }
  | { type: "forget"; watchId: string }
  | { type: "setLayout"; layout: Layout }
  | { type: "revertLayout"; sent: Layout; previous: Layout | null };

export function initialWatchState(): WatchSideState {
  return {
    rows: [],
    statuses: [],
    answered: new Set(),
    consent: new Map(),
    retried: new Set(),
    removed: new Set(),
    layout: null,
    error: null,
    announcement: null,
  };
}

function withAdded(set: ReadonlySet<string>, id: string): ReadonlySet<string> {
  return set.has(id) ? set : new Set([...set, id]);
}

function withoutId(set: ReadonlySet<string>, id: string): ReadonlySet<string> {
  if (!set.has(id)) return set;
  const next = new Set(set);
  next.delete(id);
  return next;
}

function mergeStatus(state: WatchSideState, payload: unknown): WatchSideState {
  const status = readWatchStatus(payload);
  if (!status || state.removed.has(status.watchId)) return state;
  const at = state.statuses.findIndex((s) => s.watchId === status.watchId);
  let statuses: WatchStatus[];
  let changed: boolean;
  if (at >= 0) {
    changed = state.statuses[at]!.state !== status.state;
    statuses = state.statuses.slice();
    statuses[at] = status;
  } else {
    changed = true;
    statuses = [...state.statuses, status];
    if (statuses.length > MAX_STATUSES) {
      const rowIds = new Set(state.rows.map((row) => row.watchId));
      const drop = statuses.findIndex((s) => !rowIds.has(s.watchId));
      statuses.splice(drop >= 0 ? drop : 0, 1);
    }
  }
  const announcement = changed ? { watchId: status.watchId, seq: (state.announcement?.seq ?? 0) + 1 } : state.announcement;
  return { ...state, statuses, announcement };
}

function onEvent(state: WatchSideState, event: unknown): WatchSideState {
  if (!isObject(event)) return state;
  switch (event.type) {
    case "watchStatus":
      return mergeStatus(state, event);
    case "watching":
      return { ...state, rows: readWatchRows(event.watches) };
    case "layout":
      return { ...state, layout: readLayout(event.layout) };
    case "error":
      return isOneOf(WATCH_ERROR_KINDS, event.kind) && state.error !== event.kind ? { ...state, error: event.kind } : state;
    default:
      return state;
  }
}

export function watchReducer(state: WatchSideState, action: WatchAction): WatchSideState {
  switch (action.type) {
    case "event":
      return onEvent(state, action.event);
    case "commandFailed":
      return state.error === "commandFailed" ? state : { ...state, error: "commandFailed" };
    case "clearError":
      return state.error === null ? state : { ...state, error: null };
    case "confirmed": {
      let consent = state.consent;
      if (action.relayHost !== null) {
        const next = new Map(consent);
        next.set(action.watchId, action.relayHost);
        consent = next;
      }
      return { ...state, answered: withAdded(state.answered, action.watchId), consent };
    }
    case "unanswered":
      return { ...state, answered: withoutId(state.answered, action.watchId) };
    case "retried":
      return { ...state, retried: withAdded(state.retried, action.watchId) };
    case "unretried":
      return { ...state, retried: withoutId(state.retried, action.watchId) };
    case "forget": {
      const id = action.watchId;
      const consent = new Map(state.consent);
      consent.delete(id);
      return {
        ...state,
        removed: withAdded(state.removed, id),
        answered: withoutId(state.answered, id),
        retried: withoutId(state.retried, id),
        consent,
        rows: state.rows.filter((row) => row.watchId !== id),
        statuses: state.statuses.filter((s) => s.watchId !== id),
      };
    }
    case "setLayout":
      return { ...state, layout: action.layout };
    case "revertLayout":
      return state.layout === action.sent ? { ...state, layout: action.previous } : state;
  }
}

export function pendingConfirmation(state: WatchSideState): WatchStatus | null {
  return state.statuses.find((s) => s.state === "confirming" && !state.answered.has(s.watchId)) ?? null;
}

export function watchCount(state: WatchSideState): number {
  const rowIds = new Set(state.rows.map((row) => row.watchId));
  const waiting = state.statuses.filter((s) => s.state === "confirming" && !state.answered.has(s.watchId) && !rowIds.has(s.watchId));
  return state.rows.length + waiting.length;
}

export function isFull(state: WatchSideState): boolean {
  return watchCount(state) >= MAX_WATCHES;
}

export interface WatchEntry {
  watchId: string;
  row: WatchRow | null;
  status: WatchStatus | null;
  name: string | null;
  fingerprint: string;
}

const ENDED_STATES: readonly string[] = ["denied", "kicked", "ended", "updateRequired", "cantReachDirectly"];

export function watchEntries(state: WatchSideState): WatchEntry[] {
  const byId = new Map(state.statuses.map((s) => [s.watchId, s]));
  const entries: WatchEntry[] = state.rows.map((row) => {
    const status = byId.get(row.watchId) ?? null;
    return {
      watchId: row.watchId,
      row,
      status,
      name: row.streamerName ?? status?.streamerName ?? null,
      fingerprint: row.fingerprint || status?.fingerprint || "",
    };
  });
  const rowIds = new Set(state.rows.map((row) => row.watchId));
  for (const status of state.statuses) {
    if (!rowIds.has(status.watchId) && ENDED_STATES.includes(status.state)) {
      entries.push({ watchId: status.watchId, row: null, status, name: status.streamerName, fingerprint: status.fingerprint });
    }
  }
  return entries;
}

export function retryOffered(state: WatchSideState, status: WatchStatus | null): boolean {
  if (!status || status.state !== "denied" || status.message === "streamerOutdated") return false;
  if (state.retried.has(status.watchId) || status.relayUnusable) return false;
  return status.customRelayHost === null || state.consent.get(status.watchId) === status.customRelayHost;
}
