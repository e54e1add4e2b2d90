// The page's check of a pasted invite before "addWatch": the deep link, the invite link that "Copy invite
// link" writes, or the bare payload. The engine parses it for real; this only turns away what cannot be one.
declare const __INVITE_WEB_HOST__: string;

export const DEEP_LINK_PREFIX = "quillmere://join/";
export const INVITE_LINK_PREFIX = `https://${__INVITE_WEB_HOST__}/j#`;
export const MAX_INVITE_BYTES = 512;
export const MAX_INVITE_LINK_BYTES = 522;
const MIN_PAYLOAD = 79;
const MAX_PAYLOAD = 492;

export type InviteReason = "empty" | "tooLong" | "notInvite";
export type InviteCheck = { ok: true; invite: string } | { ok: false; reason: InviteReason };

const isAsciiSpace = (unit: number) => unit === 9 || unit === 10 || unit === 12 || unit === 13 || unit === 32;

function trimAsciiSpace(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && isAsciiSpace(text.charCodeAt(start))) start++;
  while (end > start && isAsciiSpace(text.charCodeAt(end - 1))) end--;
  return text.slice(start, end);
}
const PAYLOAD = /^[A-Za-z0-9_-]+$/;

function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes;
}

function startsWithIgnoringCase(text: string, prefix: string): boolean {
  return text.length >= prefix.length && text.slice(0, prefix.length).toLowerCase() === prefix;
}

export function checkInvite(pasted: string): InviteCheck {
  const text = trimAsciiSpace(pasted);
  if (text === "") return { ok: false, reason: "empty" };
  const link = startsWithIgnoringCase(text, INVITE_LINK_PREFIX);
  const limit = link ? MAX_INVITE_LINK_BYTES : MAX_INVITE_BYTES;
  if (text.length > limit || utf8Length(text) > limit) return { ok: false, reason: "tooLong" };
  let payload = text;
  if (link) payload = text.slice(INVITE_LINK_PREFIX.length);
  else if (text.startsWith(DEEP_LINK_PREFIX)) payload = text.slice(DEEP_LINK_PREFIX.length);
  const fits = payload.length >= MIN_PAYLOAD && payload.length <= MAX_PAYLOAD && payload.length % 4 !== 1 && PAYLOAD.test(payload);
  return fits ? { ok: true, invite: text } : { ok: false, reason: "notInvite" };
}
