// The check of a typed layout name: cleaned of invisible and look-alike characters, at most 64 bytes and 32
// user-perceived characters, and never shaped like a key fingerprint (three groups of four joined by dashes).
export type LayoutNameCheck = { ok: true; name: string } | { ok: false; reason: "empty" | "tooLong" | "notAllowed" };

export const LAYOUT_NAME_MAX_UNITS = 256;
export const LAYOUT_NAME_MAX_BYTES = 64;
export const LAYOUT_NAME_MAX_GRAPHEMES = 32;

const REMOVED =
  /[\p{Cc}\p{Cf}\p{Co}\p{Cs}\p{Cn}\p{Zl}\p{Zp}\u034f\ufe00-\ufe0f\u{e0100}-\u{e01ef}\u115f\u1160\u3164\uffa0\ufffc\ufffd\u2800]/gu;
const SPACE_LIKE = /^[\p{Zs}\u00b7\u0387\u1427\u16eb\u2022\u2024\u2027\u2219\u22c5\u2981\u2e31\u2e33\u30fb\uff65\u{10101}]$/u;
const COMBINING = /^[\p{Mn}\p{Me}]$/u;
const COMBINING_ALL = /[\p{Mn}\p{Me}]/gu;
const DASHES = /^[\u002d\u2010-\u2015\u2212\ufe58\ufe63\uff0d]$/u;
const ASCII_ALNUM = /^[A-Za-z0-9]$/;

export function cleanOnce(text: string): string {
  const stripped = text.replace(REMOVED, "").normalize("NFC");
  let out = "";
  let marks = 0;
  for (const ch of stripped) {
    if (SPACE_LIKE.test(ch)) {
      marks = 0;
      if (!out.endsWith(" ")) out += " ";
    } else if (COMBINING.test(ch)) {
      marks++;
      if (marks <= 2) out += ch;
    } else {
      marks = 0;
      out += ch;
    }
  }
  return out.replace(/^ +| +$/g, "").normalize("NFC");
}

export function graphemes(text: string): number {
  let count = 0;
  for (const _ of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)) count++;
  return count;
}

function fingerprintShaped(name: string): boolean {
  let shape = "";
  for (const ch of name.normalize("NFKC").replace(COMBINING_ALL, "")) {
    shape += ASCII_ALNUM.test(ch) ? "A" : DASHES.test(ch) ? "-" : "x";
  }
  return shape.includes("AAAA-AAAA-AAAA");
}

export function checkLayoutName(typed: string): LayoutNameCheck {
  if (typed.length > LAYOUT_NAME_MAX_UNITS) return { ok: false, reason: "tooLong" };
  let name = typed;
  for (let pass = 0; pass < 3; pass++) {
    const next = cleanOnce(name);
    if (next === name) break;
    name = next;
  }
  if (name === "") return { ok: false, reason: "empty" };
  if (new TextEncoder().encode(name).length > LAYOUT_NAME_MAX_BYTES || graphemes(name) > LAYOUT_NAME_MAX_GRAPHEMES) {
    return { ok: false, reason: "tooLong" };
  }
  if (fingerprintShaped(name)) return { ok: false, reason: "notAllowed" };
  return { ok: true, name };
}

// Each code point lower-cased on its own, for comparing names without letter case.
export function caseless(name: string): string {
  let out = "";
  for (const ch of name) out += ch.toLowerCase();
  return out;
}
