// The page's copy of the settings: each key re-read from a "settings" reply with its own fallback, the text
// and list cuts shared with the update and removal screens, and whether the relay list may be edited.
import { isObject, isOneOf } from "../contract/vocabulary";
import { codePointCount, cutCodePoints } from "../text/text";

export interface PageSettings {
  name: string | null;
  quality: "smooth" | "sharp" | "max";
  qualityAuto: boolean;
  prioritize: "smoothness" | "sharpness";
  audioMode: "gameOnly" | "allPcAudio" | "none";
  gameVolume: number;
  inviteIncludeLan: boolean;
  requireApproval: boolean;
  relayUrls: string[];
  joinSounds: boolean;
  toasts: boolean;
  pauseHotkey: string | null;
  showOnDiscord: boolean;
  shareStreams: boolean;
  seenViewersEnabled: boolean;
  startWithWindows: boolean;
  closeToTray: "whileActive" | "always";
  updateCheck: "auto" | "manual";
  layoutAutoRestore: boolean;
  defaultLayout: string | null;
  trayHintShown: boolean;
  shareNoticeShown: boolean;
}

export const PAGE_SETTINGS_DEFAULTS: Readonly<PageSettings> = Object.freeze({
  name: null,
  quality: "sharp",
  qualityAuto: true,
  prioritize: "smoothness",
  audioMode: "gameOnly",
  gameVolume: 100,
  inviteIncludeLan: false,
  requireApproval: false,
  relayUrls: [],
  joinSounds: true,
  toasts: true,
  pauseHotkey: null,
  showOnDiscord: false,
  shareStreams: true,
  seenViewersEnabled: true,
  startWithWindows: false,
  closeToTray: "whileActive",
  updateCheck: "manual",
  layoutAutoRestore: true,
  defaultLayout: null,
  trayHintShown: false,
  shareNoticeShown: false,
}) as PageSettings;

export const MAX_RELAYS_SHOWN = 8;
export const MAX_RELAYS_ADDED = 4;
export const RELAY_POINTS = 260;

// At most `limit` code points: a longer text keeps `limit` − 1 and gains "…"; a non-text is "".
export function textCut(value: unknown, limit: number): string {
  if (typeof value !== "string") return "";
  if (value.length <= limit || codePointCount(value) <= limit) return value;
  return `${cutCodePoints(value, limit - 1)}…`;
}

export function listCut(value: unknown, limit: number): { items: unknown[]; more: number } {
  if (!Array.isArray(value)) return { items: [], more: 0 };
  return { items: value.slice(0, limit), more: Math.max(value.length - limit, 0) };
}

const FLAGS = [
  "qualityAuto",
  "inviteIncludeLan",
  "requireApproval",
  "joinSounds",
  "toasts",
  "showOnDiscord",
  "shareStreams",
  "seenViewersEnabled",
  "startWithWindows",
  "layoutAutoRestore",
  "trayHintShown",
  "shareNoticeShown",
] as const;

const CHOICES = {
  quality: ["smooth", "sharp", "max"],
  prioritize: ["smoothness", "sharpness"],
  audioMode: ["gameOnly", "allPcAudio", "none"],
  closeToTray: ["whileActive", "always"],
  updateCheck: ["auto", "manual"],
} as const;

const textOrNull = (value: unknown, limit: number) => (typeof value === "string" ? textCut(value, limit) : null);

// A reply that is not an object is no settings at all.
export function readPageSettings(value: unknown): PageSettings | null {
  if (!isObject(value)) return null;
  const out: PageSettings = { ...PAGE_SETTINGS_DEFAULTS, relayUrls: [] };
  for (const key of FLAGS) if (typeof value[key] === "boolean") out[key] = value[key] as boolean;
  for (const [key, allowed] of Object.entries(CHOICES) as [keyof typeof CHOICES, readonly string[]][]) {
    if (isOneOf(allowed, value[key])) (out as unknown as Record<string, unknown>)[key] = value[key];
  }
  if (Number.isInteger(value.gameVolume) && (value.gameVolume as number) >= 0 && (value.gameVolume as number) <= 100) {
    out.gameVolume = value.gameVolume as number;
  }
  out.name = textOrNull(value.name, 64);
  out.pauseHotkey = textOrNull(value.pauseHotkey, 40);
  out.defaultLayout = textOrNull(value.defaultLayout, 64);
  if (Array.isArray(value.relayUrls)) {
    out.relayUrls = value.relayUrls
      .slice(0, MAX_RELAYS_SHOWN)
      .filter((entry): entry is string => typeof entry === "string")
      .map((entry) => textCut(entry, RELAY_POINTS));
  }
  return out;
}

export function relaysEditable(value: unknown): boolean {
  if (!isObject(value) || !Array.isArray(value.relayUrls)) return false;
  const list = value.relayUrls;
  return list.length <= MAX_RELAYS_SHOWN && list.every((entry) => typeof entry === "string" && codePointCount(entry) <= RELAY_POINTS);
}
