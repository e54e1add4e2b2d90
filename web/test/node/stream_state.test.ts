import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { type StreamAction, type StreamSideState, initialStreamState, streamReducer } from "../../src/state/stream";

const hex = (n: number) => n.toString(16).padStart(64, "0");
const row = (n: number, extra: Record<string, unknown> = {}) => ({ id: hex(n), name: `V${n}`, state: "watching", ...extra });
const event = (e: Record<string, unknown>, at = 0): StreamAction => ({ type: "event", event: e, at });
const run = (actions: StreamAction[], from: StreamSideState = initialStreamState()) => actions.reduce(streamReducer, from);
const live = (extra: Record<string, unknown> = {}) => event({ type: "streamStatus", state: "live", viewers: 1, viewerCap: 4, ...extra });

describe("stream status", () => {
  test("numbers are finite and above 0, else 0; the viewer cap keeps fractions", () => {
    for (const viewers of [-3, "4", null, Number.NaN, Infinity]) {
      assert.equal(run([live({ viewers })]).status.viewers, 0, String(viewers));
    }
    assert.equal(run([live({ viewerCap: 2.5 })]).status.viewerCap, 2.5);
    assert.equal(run([live({ paused: "true" })]).status.paused, false);
  });

  test("a rung within bounds is taken; an offline state or a bad rung gives null", () => {
    assert.deepEqual(run([live({ rung: { w: 1920, h: 1080, fps: 60 } })]).status.rung, { w: 1920, h: 1080, fps: 60 });
    for (const rung of [{ w: 8000, h: 1080, fps: 60 }, { w: 1920, h: 1080, fps: 59.94 }, { w: 1920, h: 0, fps: 60 }, [1920, 1080, 60], "1080p"]) {
      assert.equal(run([live({ rung })]).status.rung, null, JSON.stringify(rung));
    }
    assert.equal(run([event({ type: "streamStatus", state: "offline", rung: { w: 1, h: 1, fps: 1 } })]).status.rung, null);
  });

  test("going offline while a pause is pending drops it and clears the invite, the tip and the viewers", () => {
    const state = run([
      live(),
      event({ type: "inviteReady", maskedPreview: "quillmere://…abcd" }),
      event({ type: "tip", kind: "fpsCap" }),
      event({ type: "viewers", viewers: [row(1)] }),
      { type: "liveOpSent", op: "pause", at: 10 },
      event({ type: "streamStatus", state: "offline" }, 20),
    ]);
    assert.equal(state.live.pending, null);
    assert.equal(state.invitePreview, null);
    assert.equal(state.fpsCapTip, false);
    assert.deepEqual(state.viewers, []);
    assert.equal(state.inviteSeq, 1);
  });

  test("a status with no known state changes nothing", () => {
    const before = run([live()]);
    assert.equal(streamReducer(before, event({ type: "streamStatus", state: "paused" })), before);
  });
});

describe("pending live operations", () => {
  test("a pause is settled by the status that shows it, and dropped by any event after 5000 ms", () => {
    const sent = run([live(), { type: "liveOpSent", op: "pause", at: 1000 }]);
    assert.equal(run([live({ paused: true })].map((a) => ({ ...a, at: 1300 }) as StreamAction), sent).live.pending, null);
    assert.notEqual(run([event({ type: "sources", sources: [] }, 6000)], sent).live.pending, null);
    assert.notEqual(run([live()].map((a) => ({ ...a, at: 6000 }) as StreamAction), sent).live.pending, null);
    assert.equal(run([live()].map((a) => ({ ...a, at: 6001 }) as StreamAction), sent).live.pending, null);
    assert.equal(run([event({ type: "error", kind: "busy" }, 6001)], sent).live.pending, null);
  });

  test("a refused switch goes back to the source before it; unsupported marks it unavailable without an error", () => {
    const switched = run([{ type: "goLiveSent", sourceId: "A" }, live(), { type: "liveOpSent", op: "switchSource", at: 5, sourceId: "B" }]);
    assert.equal(switched.live.sourceId, "B");
    const notFound = run([event({ type: "error", kind: "sourceNotFound" }, 10)], switched);
    assert.equal(notFound.live.sourceId, "A");
    assert.equal(notFound.error, "sourceNotFound");
    const unsupported = run([event({ type: "error", kind: "unsupported" }, 10)], switched);
    assert.equal(unsupported.live.sourceId, "A");
    assert.deepEqual(unsupported.live.unavailable, ["switchSource"]);
    assert.equal(unsupported.error, null);
    const twice = run([{ type: "liveOpSent", op: "switchSource", at: 20, sourceId: "B" }, event({ type: "error", kind: "unsupported" }, 21)], unsupported);
    assert.deepEqual(twice.live.unavailable, ["switchSource"]);
  });

  test("an unsupported that refused nothing is an error; a switch's sourceNotFound does not refuse a pause", () => {
    assert.equal(run([event({ type: "error", kind: "unsupported" })]).error, "unsupported");
    const paused = run([live(), { type: "liveOpSent", op: "pause", at: 0 }, event({ type: "error", kind: "sourceNotFound" }, 1)]);
    assert.notEqual(paused.live.pending, null);
    assert.equal(paused.error, "sourceNotFound");
  });

  test("a failed send drops only its own pending operation", () => {
    const sent = run([{ type: "goLiveSent", sourceId: "A" }, { type: "liveOpSent", op: "switchSource", at: 5, sourceId: "B" }]);
    assert.equal(streamReducer(sent, { type: "liveOpFailed", at: 4 }), sent);
    assert.equal(run([{ type: "liveOpFailed", at: 5 }], sent).live.sourceId, "A");
  });

  test("watch-side errors leave the stream side untouched", () => {
    const before = run([live()]);
    assert.equal(streamReducer(before, event({ type: "error", kind: "alreadyWatching" })), before);
  });
});

describe("viewers", () => {
  test("40 valid rows keep the first 32; a repeated id keeps the first; upper-case ids and other states are dropped", () => {
    const rows = Array.from({ length: 40 }, (_, i) => row(i + 1));
    assert.equal(run([event({ type: "viewers", viewers: rows })]).viewers.length, 32);
    const picked = run([
      event({
        type: "viewers",
        viewers: [row(1, { name: "first" }), row(1, { name: "second" }), { ...row(2), id: hex(2).toUpperCase().replace(/0/g, "A") }, row(3, { state: "left" })],
      }),
    ]).viewers;
    assert.deepEqual(picked.map((r) => r.name), ["first"]);
    assert.deepEqual(run([event({ type: "viewers", viewers: "many" })]).viewers, []);
  });

  test("each field is read by its rule", () => {
    const [r] = run([
      event({
        type: "viewers",
        viewers: [
          row(1, {
            name: "x".repeat(70),
            fingerprint: "abcd-efgh-ij kl-mnop",
            seenBefore: "yes",
            inviteUses: { used: -1, limit: 3 },
            quality: "great",
            path: { type: "via", parentId: hex(9), parentName: 7 },
            watchingSinceMs: -5,
            rttMs: 12.4,
            framesDropped: "3",
            mixedScriptName: true,
            joinedVia: "Discord",
          }),
        ],
      }),
    ]).viewers;
    assert.deepEqual(r, {
      id: hex(1),
      state: "watching",
      name: "x".repeat(64),
      fingerprint: "ABCD-EFGH-IJKL",
      seenBefore: false,
      inviteUses: { used: 0, limit: 3 },
      quality: null,
      path: { type: "via", parentId: hex(9), parentName: "" },
      watchingSinceMs: null,
      rttMs: 12.4,
      framesDropped: 0,
      mixedScriptName: true,
      joinedVia: "invite",
    });
    const paths = [{ type: "direct", extra: 1 }, { type: "via", parentId: "nope" }, "direct"].map(
      (path) => run([event({ type: "viewers", viewers: [row(1, { path })] })]).viewers[0]!.path,
    );
    assert.deepEqual(paths, [{ type: "direct" }, null, null]);
  });
});

describe("sources, invite, tip and activity", () => {
  test("sources keep ids of 1 to 256 characters, at most 64; a value that is no list changes nothing", () => {
    const sources = [{ id: "" }, { id: "x".repeat(257) }, "bad", ...Array.from({ length: 70 }, (_, i) => ({ id: `s${i}`, name: { toString: () => "boom" }, kind: "window" }))];
    const state = run([event({ type: "sources", sources })]);
    assert.equal(state.sources!.length, 64);
    assert.deepEqual(state.sources![0], { id: "s0", name: "", kind: "window" });
    assert.equal(streamReducer(state, event({ type: "sources", sources: null })), state);
    assert.equal(streamReducer(state, event({ type: "sources" })), state);
  });

  test("the invite preview is cut to 128 characters and counted", () => {
    const state = run([event({ type: "inviteReady", maskedPreview: "p".repeat(200) }), event({ type: "inviteReady", maskedPreview: 5 })]);
    assert.equal(state.inviteSeq, 2);
    assert.equal(state.invitePreview, "5");
    assert.equal(run([event({ type: "inviteReady", maskedPreview: "p".repeat(200) })]).invitePreview!.length, 128);
  });

  test("join and leave names are cleaned; a fourth toast pushes out the first", () => {
    const act = (name: unknown, activity = "joined", id = hex(1)) => event({ type: "viewerActivity", activity, id, name });
    const state = run([act("\u0007Ann"), act("   "), act(42, "left"), act("Zoë\u200d\u202e")]);
    assert.equal(state.activity.seq, 4);
    assert.deepEqual(
      state.activity.toasts.map((t) => [t.id, t.message]),
      [
        ["activity-2", "\u2068Someone\u2069 joined your stream"],
        ["activity-3", "\u2068Someone\u2069 left"],
        ["activity-4", "\u2068Zoë\u200d\u2069 joined your stream"],
      ],
    );
    assert.equal(run([act("\u0007Ann")]).activity.toasts[0]!.message, "\u2068Ann\u2069 joined your stream");
    const before = run([]);
    assert.equal(streamReducer(before, act("Ann", "waved")), before);
    assert.equal(streamReducer(before, act("Ann", "joined", "A".repeat(64))), before);
  });

  test("actions without an effect give back the same state", () => {
    const state = initialStreamState();
    for (const action of [
      { type: "dismissActivity", id: "x" },
      { type: "clearActivity" },
      { type: "clearError" },
      { type: "dismissTip" },
      event({ type: "tip", kind: "relayUnreachable" }),
      event({ type: "persistBlock", id: hex(1) }),
      event({ type: "viewers", viewers: [] }),
    ] as StreamAction[]) {
      assert.equal(streamReducer(state, action), state, JSON.stringify(action));
    }
  });
});
