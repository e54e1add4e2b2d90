// Keys of the choice group and the tab list, kept apart from drawing so that they can be tested alone.
export interface RovingItem {
  value: string;
  disabled?: boolean;
}

export type RovingKind = "choice" | "tabs";

// The one item reachable with Tab: the chosen one, or the first enabled one when the chosen one is disabled
// or there is none.
export function tabStop(items: readonly RovingItem[], value: string | null): string | null {
  const chosen = items.find((item) => item.value === value && !item.disabled);
  return chosen ? chosen.value : (items.find((item) => !item.disabled)?.value ?? null);
}

function enabledStep(items: readonly RovingItem[], from: number, delta: 1 | -1): number {
  for (let i = 1; i <= items.length; i++) {
    const at = (((from + delta * i) % items.length) + items.length) % items.length;
    if (!items[at]!.disabled) return at;
  }
  return -1;
}

export interface KeyPress {
  key: string;
  altKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
  shiftKey?: boolean;
}

// The item a key moves to (and chooses), or null when the key does nothing here.
export function rovingTarget(kind: RovingKind, items: readonly RovingItem[], current: string, press: KeyPress): string | null {
  const at = items.findIndex((item) => item.value === current);
  const modified = press.altKey || press.ctrlKey || press.metaKey;
  if (press.key === " ") {
    if (kind !== "choice" || modified) return null;
    return at >= 0 && !items[at]!.disabled ? current : null;
  }
  if (modified || press.shiftKey) return null;
  let target = -1;
  const prev = kind === "choice" ? ["ArrowLeft", "ArrowUp"] : ["ArrowLeft"];
  const next = kind === "choice" ? ["ArrowRight", "ArrowDown"] : ["ArrowRight"];
  if (prev.includes(press.key)) target = enabledStep(items, at < 0 ? 0 : at, -1);
  else if (next.includes(press.key)) target = enabledStep(items, at < 0 ? -1 : at, 1);
  else if (kind === "tabs" && press.key === "Home") target = enabledStep(items, -1, 1);
  else if (kind === "tabs" && press.key === "End") target = enabledStep(items, 0, -1);
  else return null;
  return target >= 0 ? items[target]!.value : null;
}
