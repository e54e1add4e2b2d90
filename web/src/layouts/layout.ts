// The tile layout: its reader, the stage order, the four presets and their geometry, which preset a layout is,
// saved layouts in stage units (10000 to the whole side) and the thumbnails' rectangles.
import { isObject } from "../contract/vocabulary";
import { type WatchRow, isWatchId } from "../watch/rows";

export const MAX_TILES = 16;
export const STAGE_UNITS = 10000;
const EDGE_SLACK = 1.000001;
const MATCH_SLACK = 0.001;

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface TilePlacement {
  watchId: string;
  rect: Rect;
  z: number;
  visible: boolean;
}

export interface Layout {
  tiles: TilePlacement[];
}

const fraction = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value >= 0 && value <= 1;

function readTile(value: unknown): TilePlacement | null {
  if (!isObject(value) || !isWatchId(value.watchId) || !isObject(value.rect) || typeof value.visible !== "boolean") return null;
  const { x, y, w, h } = value.rect;
  if (!fraction(x) || !fraction(y) || !fraction(w) || !fraction(h) || w === 0 || h === 0) return null;
  if (x + w > EDGE_SLACK || y + h > EDGE_SLACK) return null;
  if (!Number.isInteger(value.z) || (value.z as number) < 0 || (value.z as number) > 255) return null;
  return { watchId: value.watchId, rect: { x, y, w, h }, z: value.z as number, visible: value.visible };
}

// The "layout" event's payload.layout: null without a tile list; of the first 16 entries the valid ones, a
// repeated watch dropped.
export function readLayout(value: unknown): Layout | null {
  if (!isObject(value) || !Array.isArray(value.tiles)) return null;
  const tiles: TilePlacement[] = [];
  const entries = value.tiles;
  for (let i = 0; i < entries.length && i < MAX_TILES; i++) {
    const tile = readTile(entries[i]);
    if (tile && !tiles.some((t) => t.watchId === tile.watchId)) tiles.push(tile);
  }
  return { tiles };
}

// Rows not popped out: focused first, then the others, each in row order.
export function stageOrder(rows: readonly WatchRow[]): WatchRow[] {
  const staged = rows.filter((row) => !row.poppedOut);
  return [...staged.filter((row) => row.focused), ...staged.filter((row) => !row.focused)];
}

export const PRESETS = ["grid", "spotlight", "pictureInPicture", "sideBySide"] as const;
export type Preset = (typeof PRESETS)[number];

export function presetsFor(n: number): Preset[] {
  if (n === 1) return ["grid"];
  if (n === 2) return ["sideBySide", "spotlight", "pictureInPicture"];
  if (n === 3 || n === 4) return ["grid", "spotlight", "pictureInPicture", "sideBySide"];
  if (n >= 5 && n <= 16) return ["grid", "spotlight"];
  return [];
}

// The rectangles and z of a preset for n tiles, in stage order.
export function presetRects(preset: Preset, count: number): { rect: Rect; z: number }[] {
  const n = Math.min(count, MAX_TILES);
  const out: { rect: Rect; z: number }[] = [];
  if (n <= 0) return out;
  if (preset === "grid" || (preset === "pictureInPicture" && n > 4)) {
    let columns = 1;
    while (columns * columns < n) columns++;
    const rows = Math.ceil(n / columns);
    for (let i = 0; i < n; i++) {
      const a = Math.floor(i / columns);
      const s = i % columns;
      const k = Math.min(columns, n - a * columns);
      out.push({ rect: { x: s / k, y: a / rows, w: (s + 1) / k - s / k, h: (a + 1) / rows - a / rows }, z: 0 });
    }
  } else if (preset === "spotlight") {
    if (n === 1) return [{ rect: { x: 0, y: 0, w: 1, h: 1 }, z: 0 }];
    out.push({ rect: { x: 0, y: 0, w: 0.75, h: 1 }, z: 0 });
    const m = n - 1;
    for (let j = 0; j < m; j++) out.push({ rect: { x: 0.75, y: j / m, w: 0.25, h: (j + 1) / m - j / m }, z: 0 });
  } else if (preset === "pictureInPicture") {
    out.push({ rect: { x: 0, y: 0, w: 1, h: 1 }, z: 0 });
    for (let j = 0; j < n - 1; j++) out.push({ rect: { x: 0.73 - 0.27 * j, y: 0.73, w: 0.25, h: 0.25 }, z: 1 });
  } else {
    for (let i = 0; i < n; i++) out.push({ rect: { x: i / n, y: 0, w: (i + 1) / n - i / n, h: 1 }, z: 0 });
  }
  return out;
}

export function presetLayout(preset: Preset, stage: readonly WatchRow[]): Layout {
  const rects = presetRects(preset, stage.length);
  return { tiles: rects.map(({ rect, z }, i) => ({ watchId: stage[i]!.watchId, rect, z, visible: true })) };
}

function byPosition(a: { rect: Rect }, b: { rect: Rect }): number {
  return a.rect.y - b.rect.y || a.rect.x - b.rect.x || a.rect.w - b.rect.w || a.rect.h - b.rect.h;
}

const near = (a: number, b: number) => Math.abs(a - b) <= MATCH_SLACK + 1e-12;

// The preset the layout is, whichever watch sits where; null when it is none of them.
export function currentPreset(layout: Layout | null, stage: readonly WatchRow[]): Preset | null {
  if (!layout || layout.tiles.length === 0 || layout.tiles.length !== stage.length) return null;
  const ids = new Set(stage.map((row) => row.watchId));
  if (layout.tiles.some((tile) => !tile.visible || !ids.has(tile.watchId))) return null;
  const mine = [...layout.tiles].sort(byPosition);
  for (const preset of presetsFor(stage.length)) {
    const theirs = presetRects(preset, stage.length).sort(byPosition);
    const same = mine.every((tile, i) => {
      const other = theirs[i]!;
      return (
        near(tile.rect.x, other.rect.x) &&
        near(tile.rect.y, other.rect.y) &&
        near(tile.rect.w, other.rect.w) &&
        near(tile.rect.h, other.rect.h) &&
        tile.z === other.z
      );
    });
    if (same) return preset;
  }
  return null;
}

export interface SavedTile {
  slot: number;
  x: number;
  y: number;
  w: number;
  h: number;
  z: number;
  visible: boolean;
}

export interface SavedLayout {
  name: string;
  size: number;
  tiles: SavedTile[];
}

const integerIn = (value: unknown, low: number, high: number): value is number =>
  Number.isInteger(value) && (value as number) >= low && (value as number) <= high;

export function readSavedLayoutShape(value: unknown): SavedLayout | null {
  if (!isObject(value) || typeof value.name !== "string" || !integerIn(value.size, 1, MAX_TILES) || !Array.isArray(value.tiles)) return null;
  const size = value.size;
  if (value.tiles.length !== size) return null;
  const tiles: SavedTile[] = [];
  const slots = new Set<number>();
  for (const entry of value.tiles) {
    if (!isObject(entry)) return null;
    const { slot, x, y, w, h, z, visible } = entry;
    if (!integerIn(slot, 0, size - 1) || slots.has(slot)) return null;
    if (!integerIn(x, 0, STAGE_UNITS - 1) || !integerIn(y, 0, STAGE_UNITS - 1)) return null;
    if (!integerIn(w, 1, STAGE_UNITS - x) || !integerIn(h, 1, STAGE_UNITS - y)) return null;
    if (!integerIn(z, 0, 255) || typeof visible !== "boolean") return null;
    slots.add(slot);
    tiles.push({ slot, x, y, w, h, z, visible });
  }
  return { name: value.name, size, tiles };
}

const toUnits = (value: number) => Math.round(Math.min(Math.max(value, 0), 1) * STAGE_UNITS);

// The current arrangement as a saved layout: the first 16 rows, row i as slot i.
export function arrangementToSave(name: string, rows: readonly WatchRow[], layout: Layout | null): SavedLayout {
  const taken = rows.slice(0, MAX_TILES);
  const tiles = taken.map((row, slot): SavedTile => {
    const tile = layout?.tiles.find((t) => t.watchId === row.watchId);
    if (row.poppedOut || !tile) return { slot, x: 0, y: 0, w: STAGE_UNITS, h: STAGE_UNITS, z: 0, visible: false };
    const x = Math.min(toUnits(tile.rect.x), STAGE_UNITS - 1);
    const y = Math.min(toUnits(tile.rect.y), STAGE_UNITS - 1);
    const w = Math.min(Math.max(toUnits(tile.rect.w), 1), STAGE_UNITS - x);
    const h = Math.min(Math.max(toUnits(tile.rect.h), 1), STAGE_UNITS - y);
    const z = Number.isInteger(tile.z) ? Math.min(Math.max(tile.z, 0), 255) : 0;
    return { slot, x, y, w, h, z, visible: tile.visible };
  });
  return { name, size: taken.length, tiles };
}

// A saved layout for the current rows, or null when the counts differ.
export function applySaved(saved: SavedLayout, rows: readonly WatchRow[]): Layout | null {
  if (rows.length !== saved.size) return null;
  const tiles: TilePlacement[] = [];
  for (const tile of [...saved.tiles].sort((a, b) => a.slot - b.slot)) {
    const row = rows[tile.slot];
    if (!row || row.poppedOut) continue;
    tiles.push({
      watchId: row.watchId,
      rect: { x: tile.x / STAGE_UNITS, y: tile.y / STAGE_UNITS, w: tile.w / STAGE_UNITS, h: tile.h / STAGE_UNITS },
      z: tile.z,
      visible: tile.visible,
    });
  }
  return { tiles };
}

export interface ThumbRect {
  x: string;
  y: string;
  w: string;
  h: string;
  label: { x: string; y: string; size: number; text: string } | null;
}

const two = (value: number) => (Math.round(value * 100) / 100).toFixed(2);

// A 64 × 36 drawing: each fraction held to the stage, inset by one pixel on each side.
export function thumbnailRects(rects: readonly (Rect | null)[], numbered: boolean): ThumbRect[] {
  return rects.slice(0, MAX_TILES).map((rect, index) => {
    const clamp = (v: number) => (Number.isFinite(v) ? Math.min(Math.max(v, 0), 1) : 0);
    const r = rect ?? { x: 0, y: 0, w: 0, h: 0 };
    const x = clamp(r.x);
    const y = clamp(r.y);
    const w = Math.min(clamp(r.w), 1 - x);
    const h = Math.min(clamp(r.h), 1 - y);
    const width = Math.max(w * 64 - 2, 0);
    const height = Math.max(h * 36 - 2, 0);
    const size = Math.min(Math.max(Math.min(width, height) / 2, 4), 10);
    return {
      x: two(x * 64 + 1),
      y: two(y * 36 + 1),
      w: two(width),
      h: two(height),
      label: numbered ? { x: two(x * 64 + 1 + width / 2), y: two(y * 36 + 1 + height / 2), size: Math.round(size * 100) / 100, text: String(index + 1) } : null,
    };
  });
}

// The rectangles of a saved layout in slot order, hidden tiles at zero size.
export function savedRects(saved: SavedLayout): (Rect | null)[] {
  return [...saved.tiles]
    .sort((a, b) => a.slot - b.slot)
    .map((t) => (t.visible ? { x: t.x / STAGE_UNITS, y: t.y / STAGE_UNITS, w: t.w / STAGE_UNITS, h: t.h / STAGE_UNITS } : null));
}
