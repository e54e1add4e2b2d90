// The pause shortcut from one key press while recording: Ctrl or Alt (never Meta) with a letter, a digit or
// F1 to F24, taken from the physical key so that neither the layout nor Shift changes it.
export interface KeyPress {
  code: string;
  key?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type ShortcutPress = { kind: "modifier" } | { kind: "shortcut"; text: string } | { kind: "refused" };

const MODIFIER_CODES = /^(?:Control|Alt|Shift|Meta|OS)(?:Left|Right)$/;
const MODIFIER_KEYS = ["Control", "Alt", "Shift", "Meta", "OS"];

function keyName(code: string): string | null {
  let found = /^Key([A-Z])$/.exec(code);
  if (found) return found[1]!;
  found = /^Digit([0-9])$/.exec(code);
  if (found) return found[1]!;
  found = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (found) return code;
  return null;
}

export function shortcutFromPress(press: KeyPress): ShortcutPress {
  if (MODIFIER_CODES.test(press.code) || MODIFIER_KEYS.includes(press.key ?? "")) return { kind: "modifier" };
  const key = keyName(press.code);
  if (press.metaKey || !(press.ctrlKey || press.altKey) || key === null) return { kind: "refused" };
  const parts = [press.ctrlKey && "Ctrl", press.altKey && "Alt", press.shiftKey && "Shift", key].filter(Boolean);
  return { kind: "shortcut", text: parts.join("+") };
}
