// The removal preview as the page reads it from "removalReady": bounded lists of registry lines, leftovers,
// data folders and the firewall block; a void preview or token makes the whole answer void.
import { isObject, isOneOf } from "../contract/vocabulary";
import { textCut } from "../settings/settings";

export const LIST_LIMIT = 16;
const PATH_POINTS = 300;
const COUNT_MAX = 1_000_000;

export type RegistryAction =
  | { type: "delete" }
  | { type: "deleteStale"; path: string; driveNotConnected: boolean }
  | { type: "keepOtherCopy"; path: string }
  | { type: "keepForeign" };

export interface RegistryLine {
  target: "linkRegistration" | "startupEntry";
  action: RegistryAction;
}

export interface DataFolder {
  path: string;
  primary: boolean;
  deleteCount: number;
  foreign: string[];
  foreignMore: number;
  inUse: boolean;
}

export interface RemovalPreview {
  registry: RegistryLine[];
  exeLeftovers: string[];
  folders: DataFolder[];
  firewall: { ownRules: number; stalePaths: string[]; staleMore: number; offer: "elevate" | "elevateAfterWarning" | "manual" };
}

const count = (value: unknown) => (Number.isInteger(value) && (value as number) >= 0 && (value as number) <= COUNT_MAX ? (value as number) : 0);
const path = (value: unknown) => textCut(value, PATH_POINTS);
const paths = (value: unknown) => (Array.isArray(value) ? value.slice(0, LIST_LIMIT).map(path) : []);
const beyond = (value: unknown) => (Array.isArray(value) ? Math.max(value.length - LIST_LIMIT, 0) : 0);

function readRegistryLine(value: unknown): RegistryLine | null {
  if (!isObject(value) || !isOneOf(["linkRegistration", "startupEntry"] as const, value.target) || !isObject(value.action)) return null;
  const action = value.action;
  switch (action.type) {
    case "delete":
    case "keepForeign":
      return { target: value.target, action: { type: action.type } };
    case "deleteStale":
      return { target: value.target, action: { type: "deleteStale", path: path(action.path), driveNotConnected: action.driveNotConnected === true } };
    case "keepOtherCopy":
      return { target: value.target, action: { type: "keepOtherCopy", path: path(action.path) } };
    default:
      return null;
  }
}

function readFolder(value: unknown): DataFolder | null {
  if (!isObject(value) || typeof value.path !== "string") return null;
  return {
    path: path(value.path),
    primary: value.primary === true,
    deleteCount: count(value.deleteCount),
    foreign: paths(value.foreign),
    foreignMore: Math.min(beyond(value.foreign) + count(value.foreignMore), 2 * COUNT_MAX),
    inUse: value.inUse === true,
  };
}

export function readPreview(value: unknown): RemovalPreview | null {
  if (!isObject(value) || !isObject(value.firewall)) return null;
  const firewall = value.firewall;
  const registry = Array.isArray(value.registry) ? value.registry.slice(0, LIST_LIMIT).map(readRegistryLine).filter((l): l is RegistryLine => l !== null) : [];
  const folders = Array.isArray(value.dataFolders) ? value.dataFolders.slice(0, LIST_LIMIT).map(readFolder).filter((f): f is DataFolder => f !== null) : [];
  return {
    registry,
    exeLeftovers: paths(value.exeLeftovers),
    folders,
    firewall: {
      ownRules: count(firewall.ownRules),
      stalePaths: paths(firewall.stalePaths),
      staleMore: Math.min(beyond(firewall.stalePaths) + count(firewall.staleMore), 2 * COUNT_MAX),
      offer: isOneOf(["elevate", "elevateAfterWarning", "manual"] as const, firewall.offer) ? firewall.offer : "manual",
    },
  };
}

const TOKEN = /^[0-9a-f]{32}$/;
export const readToken = (value: unknown): string | null => (typeof value === "string" && value.length === 32 && TOKEN.test(value) ? value : null);

// The "removalReady" event as a preview and token, or null when either is void.
export function readRemovalReady(event: unknown): { preview: RemovalPreview; token: string } | null {
  if (!isObject(event)) return null;
  const token = readToken(event.token);
  const preview = readPreview(event.preview);
  return token && preview ? { preview, token } : null;
}

export type ProblemCode = "notAvailable" | "expired" | "refusedWhileLive" | "busy" | "failed";

export function problemFor(code: string): { text: string; retry: boolean } {
  switch (code) {
    case "notAvailable":
      return { text: "Removing Quillmere from this PC isn't available in this version yet.", retry: false };
    case "expired":
      return { text: "That took too long, so nothing was removed. Check again to see the current list.", retry: true };
    case "refusedWhileLive":
      return { text: "Finish your stream first. Nothing was removed.", retry: true };
    case "busy":
      return { text: "Quillmere is busy right now. Try again in a moment.", retry: true };
    default:
      return { text: "Couldn't check what to remove. Try again.", retry: true };
  }
}

export const CONFIRM_WORD = "REMOVE";
export const confirmed = (typed: string) => typed.trim() === CONFIRM_WORD;

const LABELS = { linkRegistration: "Invite link handling (quillmere:// links)", startupEntry: "Start at login entry" } as const;

export function registryText(line: RegistryLine): { text: string; path: string | null } {
  const label = LABELS[line.target];
  const action = line.action;
  switch (action.type) {
    case "delete":
      return { text: `${label}: will be removed.`, path: null };
    case "deleteStale":
      return action.driveNotConnected
        ? {
            text: `${label}: points to Quillmere on a drive that isn't connected (maybe another copy); it will be removed, and that copy registers itself again when started.`,
            path: action.path,
          }
        : { text: `${label}: left over from a previous location of Quillmere; it will be removed.`, path: action.path };
    case "keepOtherCopy":
      return { text: `${label}: kept, because it belongs to another copy of Quillmere.`, path: action.path };
    case "keepForeign":
      return { text: `${label}: kept, because Quillmere didn't make it.`, path: null };
  }
}
