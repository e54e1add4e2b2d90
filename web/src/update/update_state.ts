// The update holder's state: offers read from events and check results, the view they lead to, and the pure
// transitions between views. While an install runs, nothing from a check disturbs it.
import { isObject, isOneOf } from "../contract/vocabulary";
import { textCut } from "../settings/settings";

export interface UpdateOffer {
  version: string;
  published: string | null;
  notes: string[];
  signedBy: "main" | "spare";
  required: boolean;
}

export const UPDATE_FAILURES = [
  "unreachable",
  "nothingPublished",
  "safetyCheck",
  "exeFolderNotWritable",
  "runningFromTemp",
  "rolledBack",
  "diskFull",
  "cancelled",
  "busy",
  "refusedWhileLive",
  "notAvailable",
  "internal",
] as const;
export type UpdateFailure = (typeof UPDATE_FAILURES)[number];

export type UpdatePhase = "starting" | "downloading" | "verifying" | "restarting";

export type UpdateView =
  | { kind: "idle" }
  | { kind: "checking"; offer: UpdateOffer | null }
  | { kind: "available"; offer: UpdateOffer; userAsked: boolean; seq: number }
  | { kind: "upToDate"; version: string | null }
  | { kind: "installing"; offer: UpdateOffer; phase: UpdatePhase; received: number; total: number }
  | { kind: "failed"; reason: UpdateFailure; offer: UpdateOffer | null };

export interface UpdateState {
  view: UpdateView;
  dismissed: boolean;
  seq: number;
}

export type UpdateAction =
  | { type: "checking" }
  | { type: "offer"; offer: UpdateOffer; userAsked: boolean }
  | { type: "upToDate"; version: string | null }
  | { type: "progress"; phase: UpdatePhase; received: number; total: number }
  | { type: "failed"; reason: UpdateFailure; fromCheck: boolean }
  | { type: "dismiss" };

export const initialUpdateState = (): UpdateState => ({ view: { kind: "idle" }, dismissed: false, seq: 0 });

const VERSION = /^[0-9]{1,5}\.[0-9]{1,5}\.[0-9]{1,5}$/;
const DATE = /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/;
const NOTES_BYTES = 1024;
const NOTES_LINES = 16;

export const isVersion = (value: unknown): value is string => typeof value === "string" && VERSION.test(value);

function noteLines(value: unknown): string[] {
  if (typeof value !== "string") return [];
  let text = textCut(value, NOTES_BYTES);
  const encoder = new TextEncoder();
  while (encoder.encode(text).length > NOTES_BYTES) text = Array.from(text).slice(0, -16).join("");
  return text.split(/\r?\n/).slice(0, NOTES_LINES);
}

export function readOffer(value: unknown): UpdateOffer | null {
  if (!isObject(value) || !isVersion(value.version)) return null;
  return {
    version: value.version,
    published: typeof value.published === "string" && DATE.test(value.published) ? value.published : null,
    notes: noteLines(value.notes),
    signedBy: value.signedBy === "main" ? "main" : "spare",
    required: value.required === true,
  };
}

export const failureReason = (value: unknown): UpdateFailure => (isOneOf(UPDATE_FAILURES, value) ? value : "internal");

const bytes = (value: unknown) => (Number.isInteger(value) && (value as number) >= 0 && (value as number) <= 2 ** 30 ? (value as number) : 0);

// An application event as an update action, or null when it is none.
export function actionFromEvent(event: unknown): UpdateAction | null {
  if (!isObject(event)) return null;
  switch (event.type) {
    case "updateAvailable": {
      const offer = readOffer(event);
      return offer ? { type: "offer", offer, userAsked: false } : null;
    }
    case "updateProgress": {
      if (!isOneOf(["downloading", "verifying", "restarting"] as const, event.phase)) return null;
      const total = bytes(event.totalBytes);
      return { type: "progress", phase: event.phase, received: Math.min(bytes(event.receivedBytes), total), total };
    }
    case "updateFailed":
      return { type: "failed", reason: failureReason(event.reason), fromCheck: false };
    default:
      return null;
  }
}

// The "update" reply's status as an update action.
export function actionFromCheck(status: unknown): UpdateAction {
  if (!isObject(status)) return { type: "failed", reason: "internal", fromCheck: true };
  switch (status.type) {
    case "upToDate":
      return { type: "upToDate", version: isVersion(status.version) ? status.version : null };
    case "available": {
      const offer = readOffer(status);
      return offer ? { type: "offer", offer, userAsked: true } : { type: "failed", reason: "internal", fromCheck: true };
    }
    case "failed":
      return { type: "failed", reason: failureReason(status.reason), fromCheck: true };
    default:
      return { type: "failed", reason: "internal", fromCheck: true };
  }
}

export function carriedOffer(view: UpdateView): UpdateOffer | null {
  return view.kind === "available" || view.kind === "installing" || view.kind === "checking" || view.kind === "failed" ? view.offer : null;
}

export function updateReducer(state: UpdateState, action: UpdateAction): UpdateState {
  const installing = state.view.kind === "installing";
  switch (action.type) {
    case "checking":
      return installing ? state : { ...state, view: { kind: "checking", offer: carriedOffer(state.view) } };
    case "offer": {
      if (installing) return state;
      const seq = state.seq + 1;
      const before = carriedOffer(state.view);
      // A dismissed offer stays hidden when the periodic check offers the same version again; the user's own
      // check brings it back.
      const dismissed = state.dismissed && before?.version === action.offer.version && !action.userAsked;
      return { view: { kind: "available", offer: action.offer, userAsked: action.userAsked, seq }, dismissed, seq };
    }
    case "upToDate":
      return installing ? state : { ...state, view: { kind: "upToDate", version: action.version } };
    case "progress": {
      if (state.view.kind !== "available" && !installing && action.phase !== "starting") return state;
      const offer = carriedOffer(state.view);
      if (!offer) return state;
      return { ...state, view: { kind: "installing", offer, phase: action.phase, received: action.received, total: action.total } };
    }
    case "failed":
      if (installing && action.fromCheck) return state;
      return { ...state, dismissed: false, view: { kind: "failed", reason: action.reason, offer: carriedOffer(state.view) } };
    case "dismiss":
      return state.dismissed ? state : { ...state, dismissed: true };
  }
}

export type BannerCard = "progress" | "offer" | "failure" | null;

export function bannerCard(state: UpdateState): BannerCard {
  const view = state.view;
  if (view.kind === "installing") return "progress";
  if (state.dismissed) return null;
  if (view.kind === "available" || (view.kind === "checking" && view.offer)) return "offer";
  if (view.kind === "failed" && view.offer) return "failure";
  return null;
}

export const FAILURE_TABLE: Record<UpdateFailure, { text: string; retry: boolean; manual: boolean }> = {
  unreachable: { text: "Couldn't reach the update server.", retry: true, manual: true },
  nothingPublished: { text: "No release has been published yet.", retry: false, manual: false },
  safetyCheck: { text: "The update didn't pass the safety check and was not installed.", retry: true, manual: true },
  exeFolderNotWritable: { text: "Quillmere can't replace itself in this folder.", retry: false, manual: true },
  runningFromTemp: { text: "Extract Quillmere from the zip into a normal folder first.", retry: false, manual: true },
  rolledBack: { text: "The update could not start, so Quillmere stayed on this version.", retry: false, manual: true },
  diskFull: { text: "There isn't enough free space on this drive for the update.", retry: true, manual: false },
  cancelled: { text: "The update was cancelled.", retry: true, manual: false },
  busy: { text: "Quillmere is busy right now. Try again in a moment.", retry: true, manual: false },
  refusedWhileLive: { text: "Finish your stream first.", retry: true, manual: false },
  notAvailable: { text: "Checking for updates isn't available in this version yet.", retry: false, manual: false },
  internal: { text: "Something went wrong. Try again.", retry: true, manual: false },
};

const MIB = 1048576;
export const megabytes = (received: number, total: number) => `${(received / MIB).toFixed(1)} of ${(total / MIB).toFixed(1)} MB`;

export function statusText(view: UpdateView): string {
  switch (view.kind) {
    case "idle":
      return "";
    case "checking":
      return "Checking for updates…";
    case "upToDate":
      return view.version ? `Quillmere is up to date (${view.version}).` : "Quillmere is up to date.";
    case "available":
      return `Version ${view.offer.version} is available. The update is shown at the top of the window.`;
    case "installing":
      return `Updating to version ${view.offer.version}…`;
    case "failed":
      return FAILURE_TABLE[view.reason].text;
  }
}
