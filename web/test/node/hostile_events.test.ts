// Seeded hostile events into every store and filter of the page: no exception, every bound kept, and an
// event a store does not use gives back the same state.
import assert from "node:assert/strict";
import { test } from "node:test";
import { relayBannerOnEvent } from "../../src/frame/notices";
import { liveFromEvent } from "../../src/frame/live_flag";
import { mergeSettings, SETTINGS_FALLBACK } from "../../src/state/settings_view";
import { LIMITS, type StreamSideState, initialStreamState, streamReducer } from "../../src/state/stream";
import { sanitizeStartup } from "../../src/contract/contract";
import { codePointCount } from "../../src/text/text";

// xorshift32: the same events on every run.
function random(seed: number) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 2 ** 32;
  };
}

const TYPES = ["streamStatus", "sources", "viewers", "inviteReady", "tip", "error", "viewerActivity", "networkHealth", "watchStatus", "persistBlock", "__proto__", "constructor", ""];
const hex = (n: number) => n.toString(16).padStart(64, "0");

const LONG = "x".repeat(100_000);

function hostileValue(r: () => number, depth = 0): unknown {
  const pick = Math.floor(r() * 16);
  switch (pick) {
    case 0: return null;
    case 1: return undefined;
    case 2: return r() < 0.5;
    case 3: return [Number.NaN, Infinity, -Infinity, -0, 1e308, -3, 2.5, 2 ** 53 + 1][Math.floor(r() * 8)];
    case 4: return LONG;
    case 5: return "\ud800\udfff\udc00" + "\ud83d";
    case 6: return "\u202e\u2066evil\u202a\u200f";
    case 7: return "__proto__";
    case 8: return hex(Math.floor(r() * 50));
    case 9: return ["pending", "watching", "live", "offline", "starting", "stopping", "fpsCap", "relayUnreachable", "unsupported", "joined", "left"][Math.floor(r() * 11)];
    // Now and then a list far past every bound (of rows whose own values are leaves).
    case 10: return depth > 2 ? [] : r() < 0.05 ? bigList(hostileRow(r, 3)) : Array.from({ length: 5 }, () => hostileValue(r, depth + 1));
    case 11: return depth > 2 ? {} : hostileRow(r, depth + 1);
    case 12: return JSON.parse('{"__proto__": {"polluted": true}, "type": "viewers"}');
    case 13: return { toString: () => { throw new Error("boom"); }, valueOf: () => { throw new Error("boom"); } };
    case 14: return Object.create(null);
    default: return Math.floor(r() * 10_000);
  }
}

function bigList(template: Record<string, unknown>): unknown[] {
  return Array.from({ length: 1000 }, (_, i) => ({ ...template, id: i % 3 === 0 ? template.id : hex(i) }));
}

function hostileRow(r: () => number, depth: number): Record<string, unknown> {
  const row: Record<string, unknown> = {};
  for (const key of ["id", "name", "state", "fingerprint", "inviteUses", "quality", "path", "watchingSinceMs", "rttMs", "framesDropped", "kind", "maskedPreview", "activity", "viewers", "sources", "rung", "w", "h", "fps", "type", "parentId", "used", "limit"]) {
    if (r() < 0.4) row[key] = hostileValue(r, depth);
  }
  return row;
}

function hostileEvent(r: () => number): unknown {
  if (r() < 0.05) return hostileValue(r);
  const event = hostileRow(r, 1);
  event.type = TYPES[Math.floor(r() * TYPES.length)];
  return event;
}

function checkBounds(state: StreamSideState) {
  assert.ok(state.sources === null || state.sources.length <= LIMITS.sources);
  for (const source of state.sources ?? []) {
    assert.ok(source.id.length >= 1 && source.id.length <= LIMITS.sourceText && source.name.length <= LIMITS.sourceText);
  }
  assert.ok(state.viewers.length <= LIMITS.viewers);
  for (const row of state.viewers) {
    assert.ok(codePointCount(row.name) <= LIMITS.name && row.fingerprint.length <= LIMITS.fingerprint);
    assert.match(row.id, /^[0-9a-f]{64}$/);
  }
  assert.ok(state.invitePreview === null || state.invitePreview.length <= LIMITS.invitePreview);
  assert.ok(state.activity.toasts.length <= LIMITS.toasts);
  assert.ok(state.error === null || state.error.length <= LIMITS.errorKind);
  for (const key of ["viewers", "pending", "viewerCap", "uploadBps", "bitrateBps"] as const) {
    assert.ok(Number.isFinite(state.status[key]) && state.status[key] >= 0);
  }
}

test("10,000 seeded hostile events keep every bound and never throw", () => {
  const r = random(0x5175dead);
  let state = initialStreamState();
  let banner = { down: false, dismissed: false };
  let live = false;
  let settings = SETTINGS_FALLBACK;
  for (let i = 0; i < 10_000; i++) {
    const event = hostileEvent(r);
    const next = streamReducer(state, { type: "event", event, at: i * 100 });
    const type = (event as { type?: unknown })?.type;
    if (typeof type !== "string" || !["streamStatus", "sources", "viewers", "inviteReady", "tip", "error", "viewerActivity"].includes(type)) {
      assert.equal(next, state, `event ${i} of an unused type changed the state`);
    }
    state = next;
    checkBounds(state);
    banner = relayBannerOnEvent(banner, event);
    live = liveFromEvent(live, event);
    settings = mergeSettings(settings, event);
    assert.ok(settings.pauseHotkey === null || settings.pauseHotkey.length <= 48);
    const startup = sanitizeStartup(event);
    assert.ok(startup.name === null || codePointCount(startup.name) <= 64);
  }
  assert.equal(({} as Record<string, unknown>).polluted, undefined);
});
