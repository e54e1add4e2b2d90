// The codes the back end sends, as the page accepts them.
export const APP_NOTICE_KINDS = [
  "newIdentity",
  "dataFolderInAppData",
  "settingsReset",
  "blockListReset",
  "knownStreamersReset",
  "blockListFull",
  "knownStreamersFull",
  "saveFailed",
  "captureExclusionFailed",
  "startupUnsafeLocation",
  "linkHandOffUnavailable",
  "hotkeyUnavailable",
  "invalidInviteLink",
] as const;
export type AppNotice = (typeof APP_NOTICE_KINDS)[number];

export const ENGINE_STATES = ["starting", "ready", "unavailable"] as const;
export type EngineState = (typeof ENGINE_STATES)[number];

export const AUDIO_MODES = ["gameOnly", "allPcAudio", "none"] as const;
export type AudioMode = (typeof AUDIO_MODES)[number];

export const APP_COMMAND_ERRORS = [
  "invalidInput",
  "notAvailable",
  "busy",
  "refusedWhileLive",
  "nameTaken",
  "full",
  "notFound",
  "saveFailed",
  "expired",
  "internal",
] as const;
export type AppCommandErrorCode = (typeof APP_COMMAND_ERRORS)[number];

export const APP_EVENT_TYPES = ["updateAvailable", "updateProgress", "updateFailed", "removalReady", "hotkeyPause"] as const;
export type AppEventType = (typeof APP_EVENT_TYPES)[number];

export function isOneOf<T extends string>(list: readonly T[], value: unknown): value is T {
  return typeof value === "string" && (list as readonly string[]).includes(value);
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
