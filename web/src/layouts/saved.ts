// Saved layouts as the "layouts" reply lists them, and the texts of the section's outcomes.
import type { AppCommandErrorCode } from "../contract/vocabulary";
import { MAX_TILES, type SavedLayout, readSavedLayoutShape } from "./layout";
import { caseless, checkLayoutName } from "./layout_name";

export const MAX_SAVED = 16;

// The first 16 valid layouts: a name that fails the check, is not in its cleaned form, or repeats a taken name
// without regard to case drops its layout.
export function readSavedLayouts(value: unknown): SavedLayout[] {
  if (!Array.isArray(value)) return [];
  const taken: SavedLayout[] = [];
  const names = new Set<string>();
  for (let i = 0; i < value.length && taken.length < MAX_SAVED; i++) {
    const layout = readSavedLayoutShape(value[i]);
    if (!layout || layout.name.length > 256) continue;
    const checked = checkLayoutName(layout.name);
    if (!checked.ok || checked.name !== layout.name) continue;
    const key = caseless(layout.name);
    if (names.has(key)) continue;
    names.add(key);
    taken.push(layout);
  }
  return taken;
}

export const SAVED_ERROR_TEXTS: Partial<Record<AppCommandErrorCode, string>> = {
  full: "You can keep 16 layouts. Delete one to save another.",
  busy: "Still busy with the last change. Try again in a moment.",
  saveFailed: "Couldn't save the layout. Try again.",
  invalidInput: "That name can't be used. Try another one.",
  notFound: "That layout was already deleted.",
  notAvailable: "Saved layouts aren't available in this version yet.",
};

export function savedErrorText(code: AppCommandErrorCode): string {
  return SAVED_ERROR_TEXTS[code] ?? "Something went wrong. Try again.";
}

export const NAME_REASON_TEXTS = {
  empty: "Type a name first.",
  tooLong: "Use 32 characters or fewer.",
  notAllowed: "That name can't be used. Try another one.",
} as const;

export function forText(size: number, watching: number): string {
  const base = size === 1 ? "For 1 stream" : `For ${size} streams`;
  return size === watching ? base : `${base} · you're watching ${watching}`;
}

export const PRESET_TEXTS = {
  grid: { label: "Grid", description: "All the same size" },
  spotlight: { label: "Spotlight", description: "One big, the others in a strip" },
  pictureInPicture: { label: "Inset", description: "One fills the screen, the others small on top" },
  sideBySide: { label: "Side by side", description: "All in one row" },
} as const;

export { MAX_TILES };
