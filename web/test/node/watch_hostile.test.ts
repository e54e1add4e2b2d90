// Seeded hostile events into the watch side: no exception, every bound kept, unused events give back the same
// state.
import assert from "node:assert/strict";
import { test } from "node:test";
import { watchEntries, initialWatchState, watchReducer } from "../../src/watch/watch";
import { codePointCount } from "../../src/text/text";

function random(seed: number) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 2 ** 32;
  };
}

const LONG = "x".repeat(100_000);
// One list far past every bound, built once: 10^5 tiles and rows, all with the same watch.
const BIG = Array.from({ length: 100_000 }, () => ({ watchId: "w7", state: "watching", rect: { x: 0, y: 0, w: 1, h: 1 }, z: 0, visible: true }));
const KEYS = ["watchId", "state", "streamerName", "fingerprint", "knownStreamer", "customRelayHost", "requiredAppVersion", "blocked", "message", "watches", "layout", "tiles", "rect", "x", "y", "w", "h", "z", "visible", "volume", "path", "tileNumber", "reconnectInS", "kind", "type", "savedName", "knownName"];

function value(r: () => number, depth = 0): unknown {
  switch (Math.floor(r() * 14)) {
    case 0: return null;
    case 1: return undefined;
    case 2: return r() < 0.5;
    case 3: return [Number.NaN, Infinity, -1, 1e308, 256, 0.5, 2 ** 53 + 1][Math.floor(r() * 7)];
    case 4: return LONG;
    case 5: return ["w0", "w1", "w2", "w01", "w99999999999", `w${Math.floor(r() * 40)}`][Math.floor(r() * 6)];
    case 6: return ["confirming", "watching", "denied", "reconnecting", "known", "sameNameDifferentKey", "via", "direct", "invalidLayout", "notLive"][Math.floor(r() * 10)];
    case 7: return depth > 2 ? [] : r() < 0.05 ? BIG : Array.from({ length: 6 }, () => object(r, 3));
    case 8: return depth > 2 ? {} : object(r, depth + 1);
    case 9: return JSON.parse('{"__proto__": {"polluted": true}}');
    case 10: return "\u202e\u2066evil\ud800";
    default: return Math.floor(r() * 200);
  }
}

function object(r: () => number, depth: number): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of KEYS) if (r() < 0.35) out[key] = value(r, depth);
  return out;
}

test("5,000 seeded hostile events keep the watch side's bounds", () => {
  const r = random(0xbadc0de);
  let state = initialWatchState();
  for (let i = 0; i < 5000; i++) {
    const event = object(r, 1);
    event.type = ["watchStatus", "watching", "layout", "error", "streamStatus", ""][Math.floor(r() * 6)];
    const next = watchReducer(state, { type: "event", event });
    if (event.type === "streamStatus" || event.type === "") assert.equal(next, state);
    state = next;
    assert.ok(state.rows.length <= 4 && state.statuses.length <= 16);
    assert.ok(state.layout === null || state.layout.tiles.length <= 16);
    for (const tile of state.layout?.tiles ?? []) {
      const { x, y, w, h } = tile.rect;
      assert.ok(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= 1.000001 && y + h <= 1.000001 && tile.z >= 0 && tile.z <= 255);
    }
    for (const entry of watchEntries(state)) {
      assert.match(entry.watchId, /^w(0|[1-9][0-9]{0,9})$/);
      assert.ok(entry.name === null || codePointCount(entry.name) <= 64);
      assert.ok(entry.fingerprint.length <= 14);
    }
  }
  assert.equal(({} as Record<string, unknown>).polluted, undefined);
});
