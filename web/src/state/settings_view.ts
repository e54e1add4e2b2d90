// The stream side's view of the settings: numbered reads and writes, so that a late reply to an older
// request never overwrites a newer one; each reply is merged field by field, bad fields keeping the view's.
import { appCommand, errorCode } from "../contract/contract";
import { isObject } from "../contract/vocabulary";

export type QualityPreset = "smooth" | "sharp" | "max";
export type Prioritize = "smoothness" | "sharpness";

export interface StreamSettings {
  quality: QualityPreset;
  qualityAuto: boolean;
  prioritize: Prioritize;
  requireApproval: boolean;
  joinSounds: boolean;
  toasts: boolean;
  pauseHotkey: string | null;
}

export const SETTINGS_FALLBACK: Readonly<StreamSettings> = Object.freeze({
  quality: "sharp",
  qualityAuto: false,
  prioritize: "smoothness",
  requireApproval: false,
  joinSounds: true,
  toasts: true,
  pauseHotkey: null,
});

const HOTKEY = /^[A-Za-z0-9+ ]{1,48}$/;

export function mergeSettings(current: StreamSettings, reply: unknown): StreamSettings {
  if (!isObject(reply)) return current;
  const flag = (key: "qualityAuto" | "requireApproval" | "joinSounds" | "toasts"): boolean =>
    typeof reply[key] === "boolean" ? (reply[key] as boolean) : current[key];
  const quality = reply.quality;
  const prioritize = reply.prioritize;
  const hotkey = reply.pauseHotkey;
  return {
    quality: quality === "smooth" || quality === "sharp" || quality === "max" ? quality : current.quality,
    qualityAuto: flag("qualityAuto"),
    prioritize: prioritize === "smoothness" || prioritize === "sharpness" ? prioritize : current.prioritize,
    requireApproval: flag("requireApproval"),
    joinSounds: flag("joinSounds"),
    toasts: flag("toasts"),
    pauseHotkey: hotkey === null ? null : typeof hotkey === "string" && HOTKEY.test(hotkey) ? hotkey : current.pauseHotkey,
  };
}

export type WriteResult = "saved" | "unavailable" | "failed";

export class StreamSettingsView {
  private current: StreamSettings = { ...SETTINGS_FALLBACK };
  private counter = 0;
  private lastApplied = 0;
  private readonly watchers = new Set<(settings: StreamSettings) => void>();

  get settings(): StreamSettings {
    return this.current;
  }

  watch(watcher: (settings: StreamSettings) => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  // Reads "getSettings"; a failed read leaves the view as it was. Gives the view's values after the read.
  async read(): Promise<StreamSettings> {
    const number = ++this.counter;
    try {
      const reply = await appCommand({ type: "getSettings" }, "settings");
      this.apply(number, reply.settings);
    } catch {
      // The view keeps its values.
    }
    return this.current;
  }

  async writeJoinSounds(on: boolean): Promise<WriteResult> {
    const number = ++this.counter;
    try {
      const reply = await appCommand({ type: "updateSettings", patch: { joinSounds: on } }, "settings");
      this.apply(number, reply.settings);
      return "saved";
    } catch (error) {
      return errorCode(error) === "notAvailable" ? "unavailable" : "failed";
    }
  }

  private apply(number: number, settings: unknown): void {
    if (number < this.lastApplied || !isObject(settings)) return;
    this.lastApplied = number;
    const merged = mergeSettings(this.current, settings);
    this.current = merged;
    for (const watcher of this.watchers) watcher(merged);
  }
}
