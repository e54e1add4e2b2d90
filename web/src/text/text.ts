// Text helpers shared by the page: bounded cuts that never split a surrogate pair, code-point counts, and the
// bidirectional controls that names and source titles lose.

// The first `limit` UTF-16 units of `text`, one fewer when the cut would fall inside a surrogate pair.
export function cutUnits(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const last = text.charCodeAt(limit - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit);
}

// A high surrogate at `at` followed by a low one: the two units are one code point.
function pairAt(text: string, at: number): boolean {
  const high = text.charCodeAt(at);
  if (high < 0xd800 || high > 0xdbff) return false;
  const low = text.charCodeAt(at + 1);
  return low >= 0xdc00 && low <= 0xdfff;
}

// The first `limit` code points of `text` (a lone surrogate counts as one, as string iteration counts it).
// These two walk the units by index: iterating the string makes a string of every code point, which the
// readers pay on each long name and relay address of a reply.
export function cutCodePoints(text: string, limit: number): string {
  let units = 0;
  for (let count = 0; count < limit && units < text.length; count++) units += pairAt(text, units) ? 2 : 1;
  return text.slice(0, units);
}

export function codePointCount(text: string): number {
  let count = 0;
  for (let at = 0; at < text.length; count++) at += pairAt(text, at) ? 2 : 1;
  return count;
}

// A string, number or boolean as text; anything else (objects included, whose conversion could run code or
// throw) as "".
export function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return "";
}

// U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069.
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
export function withoutBidiControls(text: string): string {
  return text.replace(BIDI_CONTROLS, "");
}

// U+202A to U+202E and U+2066 to U+2069 (embeddings, overrides and isolates).
const EMBEDDINGS_AND_ISOLATES = /[\u202a-\u202e\u2066-\u2069]/g;
export function withoutEmbeddings(text: string): string {
  return text.replace(EMBEDDINGS_AND_ISOLATES, "");
}

// Set apart as an isolated bidirectional run: first-strong isolate ... pop directional isolate.
export function isolate(text: string): string {
  return `\u2068${text}\u2069`;
}

// True when the text holds nothing but white space and format characters.
const BLANK = /^[\s\p{Cf}]*$/u;
export function isBlank(text: string): boolean {
  return BLANK.test(text);
}

export const HEX64 = /^[0-9a-f]{64}$/;

export function isFiniteAtLeastZero(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0;
}

// A list of names as the page writes it: "A", "A and B", "A, B and C", "A, B, C and 2 more".
export function nameList(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? "";
  if (names.length === 2) return `${names[0]} and ${names[1]}`;
  if (names.length === 3) return `${names[0]}, ${names[1]} and ${names[2]}`;
  return `${names.slice(0, 3).join(", ")} and ${names.length - 3} more`;
}
