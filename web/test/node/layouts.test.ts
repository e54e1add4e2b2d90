// Tiles and layouts: the reader, the stage order, preset geometry and recognition, saved layouts in stage
// units, the layout name check and the thumbnails.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  applySaved,
  arrangementToSave,
  currentPreset,
  presetLayout,
  presetRects,
  presetsFor,
  readLayout,
  stageOrder,
  thumbnailRects,
} from "../../src/layouts/layout";
import { checkLayoutName } from "../../src/layouts/layout_name";
import { readSavedLayouts } from "../../src/layouts/saved";
import { readWatchRows } from "../../src/watch/rows";

const rows = (n: number, extra: (i: number) => Record<string, unknown> = () => ({})) =>
  readWatchRows(Array.from({ length: n }, (_, i) => ({ watchId: `w${i + 1}`, state: "watching", ...extra(i) })));
const tuple = (r: { x: number; y: number; w: number; h: number }) => [r.x, r.y, r.w, r.h].map((v) => Math.round(v * 1e6) / 1e6);
const tile = (id: string, x: number, y: number, w: number, h: number, extra: Record<string, unknown> = {}) => ({ watchId: id, rect: { x, y, w, h }, z: 0, visible: true, ...extra });

describe("layout reader", () => {
  test("no tile list gives null; bad entries and repeats are dropped; only the first 16 are looked at", () => {
    assert.equal(readLayout({}), null);
    assert.equal(readLayout(null), null);
    const layout = readLayout({
      tiles: [
        tile("w1", 0, 0, 0.5, 1),
        tile("w1", 0.5, 0, 0.5, 1),
        tile("w2", 0, 0, 1e308, 1),
        tile("w3", -0.1, 0, 0.5, 1),
        tile("w4", 0.5, 0, 0.5000009, 1),
        tile("w5", 0.5, 0, 0.500002, 1),
        tile("w6", 0, 0, 0, 1),
        tile("w7", 0, 0, 1, 1, { z: 256 }),
        tile("w8", 0, 0, 1, 1, { z: 1.5 }),
        tile("w9", 0, 0, 1, 1, { visible: "yes" }),
        tile("w01", 0, 0, 1, 1),
        { watchId: "w10", z: 0, visible: true },
      ],
    })!;
    assert.deepEqual(layout.tiles.map((t) => t.watchId), ["w1", "w4"]);
    const many = readLayout({ tiles: Array.from({ length: 100_000 }, (_, i) => tile(`w${i}`, 0, 0, 1, 1)) })!;
    assert.equal(many.tiles.length, 16);
  });
});

describe("presets", () => {
  test("offered by count", () => {
    assert.deepEqual([0, 1, 2, 3, 4, 5, 16, 17].map(presetsFor), [
      [],
      ["grid"],
      ["sideBySide", "spotlight", "pictureInPicture"],
      ["grid", "spotlight", "pictureInPicture", "sideBySide"],
      ["grid", "spotlight", "pictureInPicture", "sideBySide"],
      ["grid", "spotlight"],
      ["grid", "spotlight"],
      [],
    ]);
  });

  test("geometry", () => {
    const geometry = (preset: Parameters<typeof presetRects>[0], n: number) => presetRects(preset, n).map((p) => [...tuple(p.rect), p.z]);
    assert.deepEqual(geometry("grid", 3), [[0, 0, 0.5, 0.5, 0], [0.5, 0, 0.5, 0.5, 0], [0, 0.5, 1, 0.5, 0]]);
    assert.deepEqual(geometry("grid", 5).map((r) => r.slice(0, 2)), [[0, 0], [1 / 3, 0], [2 / 3, 0], [0, 0.5], [0.5, 0.5]].map((r) => r.map((v) => Math.round(v * 1e6) / 1e6)));
    assert.deepEqual(geometry("pictureInPicture", 4), [[0, 0, 1, 1, 0], [0.73, 0.73, 0.25, 0.25, 1], [0.46, 0.73, 0.25, 0.25, 1], [0.19, 0.73, 0.25, 0.25, 1]]);
    assert.deepEqual(geometry("pictureInPicture", 5), geometry("grid", 5));
    assert.deepEqual(geometry("sideBySide", 2), [[0, 0, 0.5, 1, 0], [0.5, 0, 0.5, 1, 0]]);
  });

  test("spotlight with the second focused: it takes the main place", () => {
    const stage = stageOrder(rows(2, (i) => ({ focused: i === 1 })));
    const layout = presetLayout("spotlight", stage);
    assert.deepEqual(layout.tiles.map((t) => [t.watchId, ...tuple(t.rect)]), [["w2", 0, 0, 0.75, 1], ["w1", 0.75, 0, 0.25, 1]]);
  });

  test("a popped-out row stays off the stage", () => {
    assert.deepEqual(stageOrder(rows(3, (i) => ({ poppedOut: i === 0 }))).map((r) => r.watchId), ["w2", "w3"]);
  });

  test("recognition: any order, within 0.001; 0.002 off is the user's own", () => {
    const stage = stageOrder(rows(3));
    const grid = presetLayout("grid", stage);
    const shuffled = { tiles: [grid.tiles[2]!, grid.tiles[0]!, { ...grid.tiles[1]!, watchId: "w1" }, ].map((t, i) => ({ ...t, watchId: `w${i + 1}` })) };
    assert.equal(currentPreset(shuffled, stage), "grid");
    const off = (d: number) => ({ tiles: grid.tiles.map((t, i) => (i === 2 ? { ...t, rect: { ...t.rect, y: t.rect.y + d, h: t.rect.h - d } } : t)) });
    assert.equal(currentPreset(off(0.001), stage), "grid");
    assert.equal(currentPreset(off(0.002), stage), null);
    assert.equal(currentPreset({ tiles: grid.tiles.map((t) => ({ ...t, z: 1 })) }, stage), null);
    assert.equal(currentPreset({ tiles: grid.tiles.slice(0, 2) }, stage), null);
    assert.equal(currentPreset(null, stage), null);
  });
});

describe("saved layouts", () => {
  test("saving: popped-out or untiled rows are hidden and full size; values in stage units", () => {
    const current = rows(3, (i) => ({ poppedOut: i === 1 }));
    const layout = { tiles: [tile("w1", 0.25, 0.33333, 0.5, 0.66667, { z: 3 }), tile("w2", 0, 0, 1, 1)] };
    const saved = arrangementToSave("A", current, layout);
    assert.deepEqual(saved, {
      name: "A",
      size: 3,
      tiles: [
        { slot: 0, x: 2500, y: 3333, w: 5000, h: 6667, z: 3, visible: true },
        { slot: 1, x: 0, y: 0, w: 10000, h: 10000, z: 0, visible: false },
        { slot: 2, x: 0, y: 0, w: 10000, h: 10000, z: 0, visible: false },
      ],
    });
    const edge = arrangementToSave("E", rows(1), { tiles: [tile("w1", 0.99999, 0, 0.00001, 1)] });
    assert.deepEqual(edge.tiles[0], { slot: 0, x: 9999, y: 0, w: 1, h: 10000, z: 0, visible: true });
    assert.equal(applySaved(saved, rows(2)), null);
    const applied = applySaved(saved, current)!;
    assert.deepEqual(applied.tiles.map((t) => [t.watchId, ...tuple(t.rect), t.z, t.visible]), [["w1", 0.25, 0.3333, 0.5, 0.6667, 3, true], ["w3", 0, 0, 1, 1, 0, false]]);
  });

  test("reading: the first 16 valid ones, names in cleaned form and unique without case", () => {
    const good = (name: string) => ({ name, size: 1, tiles: [{ slot: 0, x: 0, y: 0, w: 10000, h: 10000, z: 0, visible: true }] });
    const list = readSavedLayouts([
      good("Evening"),
      good("evening"),
      good(" Padded "),
      good("AB12-CD34-EF56"),
      { ...good("Slots"), size: 2 },
      { ...good("Wide"), tiles: [{ slot: 0, x: 1, y: 0, w: 10000, h: 10000, z: 0, visible: true }] },
      { ...good("Same slot"), size: 2, tiles: [...good("").tiles, ...good("").tiles] },
      ...Array.from({ length: 20 }, (_, i) => good(`L${i}`)),
    ]);
    assert.equal(list.length, 16);
    assert.deepEqual(list.slice(0, 2).map((l) => l.name), ["Evening", "L0"]);
  });
});

describe("layout names", () => {
  const cases: [string, string, ReturnType<typeof checkLayoutName>][] = [
    ["spaces collapsed", "  Two \u00a0\u3000  words  ", { ok: true, name: "Two words" }],
    ["dot-like marks become spaces", "a\u00b7b\u2022c", { ok: true, name: "a b c" }],
    ["a fingerprint shape", "ABCD-1234-EFGH", { ok: false, reason: "notAllowed" }],
    ["a fingerprint in full-width and other dashes", "ＡＢＣＤ\u2010１２３４\u2212efgh", { ok: false, reason: "notAllowed" }],
    ["a fingerprint with an enclosing mark", "A\u20ddBCD-1234-EFGH", { ok: false, reason: "notAllowed" }],
    ["an accented letter is no fingerprint letter", "\u00c1BCD-1234-EFGH", { ok: true, name: "\u00c1BCD-1234-EFGH" }],
    ["three groups of three", "ABC-123-EFG", { ok: true, name: "ABC-123-EFG" }],
    ["33 emoji", "😀".repeat(33), { ok: false, reason: "tooLong" }],
    ["16 emoji", "😀".repeat(16), { ok: true, name: "😀".repeat(16) }],
    ["17 emoji (68 bytes)", "😀".repeat(17), { ok: false, reason: "tooLong" }],
    ["only format characters", "\u200b\u200d\u2060\ufeff", { ok: false, reason: "empty" }],
    ["257 units", "a".repeat(257), { ok: false, reason: "tooLong" }],
    ["third combining mark dropped", "x\u0316\u0317\u0318y", { ok: true, name: "x\u0316\u0317y" }],
    ["NFC", "e\u0301", { ok: true, name: "\u00e9" }],
  ];
  for (const [name, text, expected] of cases) test(name, () => assert.deepEqual(checkLayoutName(text), expected));
});

describe("thumbnails", () => {
  test("inset by a pixel, two decimals, held to the stage; labels within 4 to 10", () => {
    const [a, b] = thumbnailRects([{ x: 0, y: 0, w: 0.5, h: 1 }, { x: 0.9, y: -1, w: 1e308, h: Number.NaN }], true);
    assert.deepEqual([a!.x, a!.y, a!.w, a!.h, a!.label!.size], ["1.00", "1.00", "30.00", "34.00", 10]);
    assert.deepEqual([b!.x, b!.w, b!.h, b!.label!.size], ["58.60", "4.40", "0.00", 4]);
    assert.equal(thumbnailRects(Array.from({ length: 40 }, () => null), false).length, 16);
  });
});
