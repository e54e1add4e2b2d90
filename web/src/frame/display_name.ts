// The display-name check of the welcome form and the settings screen: a reason, or the name to send.
export type NameCheck = { ok: true; name: string } | { ok: false; reason: "empty" | "whitespace" | "tooLong" };

const ONLY_SEPARATORS_CONTROLS_FORMATS = /^[\p{Z}\p{Cc}\p{Cf}]*$/u;
export const NAME_MAX_BYTES = 256;
export const NAME_MAX_GRAPHEMES = 32;

export function graphemeCount(text: string): number {
  let count = 0;
  for (const _ of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)) count++;
  return count;
}

export function checkDisplayName(text: string): NameCheck {
  if (text.length === 0) return { ok: false, reason: "empty" };
  const trimmed = text.trim();
  if (ONLY_SEPARATORS_CONTROLS_FORMATS.test(trimmed)) return { ok: false, reason: "whitespace" };
  if (new TextEncoder().encode(trimmed).length > NAME_MAX_BYTES || graphemeCount(trimmed) > NAME_MAX_GRAPHEMES) {
    return { ok: false, reason: "tooLong" };
  }
  return { ok: true, name: trimmed };
}
