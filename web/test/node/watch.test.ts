// The watch side: the invite check, the readers of rows and statuses, the reducer's marks and merges, and
// what the screen derives (count, entries, retry, texts).
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Layout } from "../../src/layouts/layout";
import { INVITE_LINK_PREFIX, checkInvite } from "../../src/watch/invite";
import { readWatchRows, readWatchStatus } from "../../src/watch/rows";
import { countdownText, plain, stateWords } from "../../src/watch/texts";
import {
  type WatchAction,
  type WatchSideState,
  initialWatchState,
  isFull,
  pendingConfirmation,
  retryOffered,
  watchCount,
  watchEntries,
  watchReducer,
} from "../../src/watch/watch";
import { createWatchStore } from "../../src/watch/watch_store";
import { installFakeBridge, reject } from "../fake-bridge/fake_bridge";

const payload = (n: number) => "A".repeat(n);
const row = (id: string, extra: Record<string, unknown> = {}) => ({ watchId: id, state: "watching", streamerName: `S${id}`, fingerprint: "abcd-efgh-jkmn", ...extra });
const status = (id: string, state: string, extra: Record<string, unknown> = {}) => ({ type: "watchStatus", watchId: id, state, ...extra });
const ev = (event: unknown): WatchAction => ({ type: "event", event });
const run = (actions: WatchAction[], from: WatchSideState = initialWatchState()) => actions.reduce(watchReducer, from);

describe("invite check", () => {
  const cases: [string, string, ReturnType<typeof checkInvite>][] = [
    ["deep link with spaces", `  quillmere://join/${payload(79)}  `, { ok: true, invite: `quillmere://join/${payload(79)}` }],
    ["78 characters", `quillmere://join/${payload(78)}`, { ok: false, reason: "notInvite" }],
    ["81 characters (remainder 1)", `quillmere://join/${payload(81)}`, { ok: false, reason: "notInvite" }],
    ["80 characters", `quillmere://join/${payload(80)}`, { ok: true, invite: `quillmere://join/${payload(80)}` }],
    ["bare payload of 492", payload(492), { ok: true, invite: payload(492) }],
    ["bare payload of 493", payload(493), { ok: false, reason: "notInvite" }],
    ["a character outside base64url", `${payload(79)}=`, { ok: false, reason: "notInvite" }],
    ["513 bytes", "é".repeat(256) + "A", { ok: false, reason: "tooLong" }],
    ["513 letters", payload(513), { ok: false, reason: "tooLong" }],
    ["only spaces", " \t\r\n\f ", { ok: false, reason: "empty" }],
    ["invite link", `${INVITE_LINK_PREFIX}${payload(80)}`, { ok: true, invite: `${INVITE_LINK_PREFIX}${payload(80)}` }],
    ["invite link in capitals", `${INVITE_LINK_PREFIX.toUpperCase()}${payload(80)}`, { ok: true, invite: `${INVITE_LINK_PREFIX.toUpperCase()}${payload(80)}` }],
    ["invite link of 521 bytes", `${INVITE_LINK_PREFIX}${payload(492)}`, { ok: true, invite: `${INVITE_LINK_PREFIX}${payload(492)}` }],
    ["invite link of 522 bytes", `${INVITE_LINK_PREFIX}${payload(522 - INVITE_LINK_PREFIX.length)}`, { ok: false, reason: "notInvite" }],
    ["invite link of 523 bytes", `${INVITE_LINK_PREFIX}${payload(523 - INVITE_LINK_PREFIX.length)}`, { ok: false, reason: "tooLong" }],
    ["another host's link", `https://example.com/j#${payload(80)}`, { ok: false, reason: "notInvite" }],
    ["deep link prefix in capitals", `QUILLMERE://JOIN/${payload(80)}`, { ok: false, reason: "notInvite" }],
  ];
  for (const [name, text, expected] of cases) {
    test(name, () => assert.deepEqual(checkInvite(text), expected));
  }
  test("the invite link's host is the protocol library's", () => assert.equal(INVITE_LINK_PREFIX, "https://join.quillmere.app/j#"));
});

describe("watch rows", () => {
  test("five valid rows keep four; a repeated id keeps the first; bad ids and states drop the row", () => {
    const rows = readWatchRows([row("w01"), row("w99999999999"), row("w1", { state: "paused" }), row("w1"), row("w1", { streamerName: "dup" }), row("w2"), row("w3"), row("w4"), row("w5")]);
    assert.deepEqual(rows.map((r) => r.watchId), ["w1", "w2", "w3", "w4"]);
    assert.equal(rows[0]!.streamerName, "Sw1");
    assert.deepEqual(readWatchRows([row("w0"), row("w9999999999")]).map((r) => r.watchId), ["w0", "w9999999999"]);
  });

  test("fields are bounded or fall back", () => {
    const [r] = readWatchRows([
      row("w1", {
        streamerName: "n".repeat(100),
        fingerprint: "ab!cd-ef gh-jkmn-zzzz",
        volume: 100.6,
        muted: "true",
        focused: true,
        path: { type: "via", parentId: "A".repeat(64), parentName: "p" },
        tileNumber: 17,
        reconnectInS: 3,
      }),
    ]);
    assert.equal(r!.streamerName!.length, 64);
    assert.equal(r!.fingerprint, "ABCD-EFGH-JKMN");
    assert.equal(r!.volume, 100);
    assert.equal(r!.muted, false);
    assert.equal(r!.focused, true);
    assert.equal(r!.path, null);
    assert.equal(r!.tileNumber, null);
    assert.equal(r!.reconnectInS, 3);
    const [s] = readWatchRows([row("w1", { volume: Number.NaN, streamerName: 5, path: { type: "via", parentId: "a".repeat(64), parentName: 7 }, reconnectInS: 121 })]);
    assert.deepEqual([s!.volume, s!.streamerName, s!.path, s!.reconnectInS], [0, null, { type: "via", parentId: "a".repeat(64), parentName: "" }, null]);
  });
});

describe("watch statuses", () => {
  const cases: [string, unknown, boolean, string | null][] = [
    ["a host name", "relay.friend.example", false, "relay.friend.example"],
    ["a dotted IPv4 address", "192.0.2.7", false, "192.0.2.7"],
    ["a host with a port", "relay.example.com:8443", true, null],
    ["a single label", "localhost", true, null],
    ["a label ending with '-'", "relay-.example.com", true, null],
    ["129 characters", `${"a".repeat(125)}.com`, true, null],
    ["not a text", 42, true, null],
    ["null", null, false, null],
    ["absent", undefined, false, null],
  ];
  for (const [name, host, unusable, kept] of cases) {
    test(`custom relay: ${name}`, () => {
      const s = readWatchStatus(status("w1", "confirming", { customRelayHost: host }))!;
      assert.equal(s.relayUnusable, unusable);
      assert.equal(s.customRelayHost, kept);
    });
  }

  test("known streamer, version and message fall back", () => {
    const s = readWatchStatus(status("w1", "updateRequired", { knownStreamer: { type: "sameNameDifferentKey", knownName: 3, knownFingerprint: "aaaa-bbbb-cccc" }, requiredAppVersion: "1.2.3-beta.1", message: "nope" }))!;
    assert.deepEqual(s.knownStreamer, { type: "sameNameDifferentKey", knownName: "", knownFingerprint: "AAAA-BBBB-CCCC" });
    assert.equal(s.requiredAppVersion, "1.2.3-beta.1");
    assert.equal(s.message, null);
    for (const version of ["1.2.3.4.5", "123456", "1.2-", "v1"]) assert.equal(readWatchStatus(status("w1", "updateRequired", { requiredAppVersion: version }))!.requiredAppVersion, null, version);
    assert.deepEqual(readWatchStatus(status("w1", "confirming", { knownStreamer: "known" }))!.knownStreamer, { type: "new" });
  });

  test("the 17th status drops the oldest without a row, or the first when all have rows", () => {
    const ids = Array.from({ length: 17 }, (_, i) => `w${i + 1}`);
    const withRow = run([ev({ type: "watching", watches: [row("w1"), row("w2")] }), ...ids.map((id) => ev(status(id, "connecting")))]);
    assert.equal(withRow.statuses.length, 16);
    assert.deepEqual(withRow.statuses.slice(0, 3).map((s) => s.watchId), ["w1", "w2", "w4"]);
    const allRows = run([ev({ type: "watching", watches: [row("w1")] }), ...ids.slice(0, 16).map((id) => ev(status(id, "connecting")))]);
    const rowsAll = run([ev({ type: "watching", watches: [] })], allRows);
    assert.equal(rowsAll.statuses.length, 16);
  });

  test("one announcement per new state; the same state again changes nothing", () => {
    const once = run([ev(status("w1", "connecting")), ev(status("w1", "connecting"))]);
    assert.deepEqual(once.announcement, { watchId: "w1", seq: 1 });
    assert.deepEqual(run([ev(status("w1", "watching"))], once).announcement, { watchId: "w1", seq: 2 });
  });

  test("after forget, later statuses are ignored and the id stays removed", () => {
    const forgotten = run([ev(status("w1", "confirming")), { type: "confirmed", watchId: "w1", relayHost: "r.example" }, { type: "forget", watchId: "w1" }]);
    assert.equal(forgotten.statuses.length, 0);
    assert.equal(forgotten.consent.size, 0);
    assert.equal(watchReducer(forgotten, ev(status("w1", "watching"))), forgotten);
    assert.ok(run([ev({ type: "watching", watches: [] })], forgotten).removed.has("w1"));
  });

  test("a layout the page set goes back only while it is still the latest", () => {
    const sent: Layout = { tiles: [] };
    const revert: WatchAction = { type: "revertLayout", sent, previous: null };
    assert.equal(run([{ type: "setLayout", layout: sent }, revert]).layout, null);
    const newer = run([{ type: "setLayout", layout: sent }, ev({ type: "layout", layout: { tiles: [] } })]);
    assert.equal(watchReducer(newer, revert), newer);
  });

  test("watch-side error kinds are taken, others leave the state alone", () => {
    const before = initialWatchState();
    assert.equal(watchReducer(before, ev({ type: "error", kind: "notLive" })), before);
    assert.equal(run([ev({ type: "error", kind: "inviteExpired" })]).error, "inviteExpired");
    assert.equal(run([ev({ type: "error", kind: "inviteExpired" }), { type: "clearError" }]).error, null);
    assert.equal(watchReducer(before, { type: "clearError" }), before);
  });
});

describe("derived", () => {
  test("full with four rows, or three and an unanswered confirmation", () => {
    const three = run([ev({ type: "watching", watches: [row("w1"), row("w2"), row("w3")] })]);
    assert.equal(isFull(three), false);
    const waiting = run([ev(status("w4", "confirming"))], three);
    assert.equal(watchCount(waiting), 4);
    assert.equal(isFull(waiting), true);
    assert.equal(pendingConfirmation(waiting)!.watchId, "w4");
    const answered = run([{ type: "confirmed", watchId: "w4", relayHost: null }], waiting);
    assert.equal(isFull(answered), false);
    assert.equal(pendingConfirmation(answered), null);
    assert.equal(pendingConfirmation(run([{ type: "unanswered", watchId: "w4" }], answered))!.watchId, "w4");
  });

  test("entries: rows with their statuses, then ended statuses without a row", () => {
    const state = run([
      ev({ type: "watching", watches: [row("w1", { streamerName: null })] }),
      ev(status("w1", "reconnecting", { streamerName: "From status" })),
      ev(status("w2", "denied")),
      ev(status("w3", "connecting")),
      ev(status("w4", "kicked", { blocked: true })),
    ]);
    const entries = watchEntries(state);
    assert.deepEqual(entries.map((e) => [e.watchId, e.row !== null, e.name]), [
      ["w1", true, "From status"],
      ["w2", false, null],
      ["w4", false, null],
    ]);
  });

  test("retry: denied but not outdated, once, and again after a failed send; only with the relay agreed", () => {
    const denied = (extra: Record<string, unknown>) => run([ev(status("w1", "denied", extra))]);
    const take = (s: WatchSideState) => retryOffered(s, s.statuses[0] ?? null);
    assert.equal(take(denied({ message: "notAdmitted" })), true);
    assert.equal(take(denied({ message: "streamerOutdated" })), false);
    assert.equal(take(run([{ type: "retried", watchId: "w1" }], denied({}))), false);
    assert.equal(take(run([{ type: "retried", watchId: "w1" }, { type: "unretried", watchId: "w1" }], denied({}))), true);
    assert.equal(take(denied({ customRelayHost: "r.example" })), false);
    assert.equal(take(run([{ type: "confirmed", watchId: "w1", relayHost: "r.example" }], denied({ customRelayHost: "r.example" }))), true);
    assert.equal(take(run([{ type: "confirmed", watchId: "w1", relayHost: "other.example" }], denied({ customRelayHost: "r.example" }))), false);
    assert.equal(take(denied({ customRelayHost: "r:1" })), false);
  });

  test("state texts by state and message", () => {
    const text = (state: string, extra: Record<string, unknown> = {}, name: string | null = "Bo") =>
      plain(stateWords({ state: state as never, message: null, requiredAppVersion: null, blocked: false, ...extra }, name));
    assert.equal(text("connecting", {}, "  "), "Connecting to the streamer…");
    assert.equal(text("denied", { message: "streamFull" }, null), "The streamer's stream is full.");
    assert.equal(text("denied", { message: "notAdmitted" }), "\u2068Bo\u2069 didn't let you in.");
    assert.equal(text("updateRequired", { requiredAppVersion: "2.0.1" }), "\u2068Bo\u2069 needs Quillmere 2.0.1 or newer. Update Quillmere to watch.");
    assert.equal(text("updateRequired"), "\u2068Bo\u2069 needs a newer Quillmere. Update Quillmere to watch.");
    assert.equal(text("kicked", { blocked: true }), "\u2068Bo\u2069 removed you from the stream and blocked you.");
    assert.equal(text("ended", { message: "connectionLost" }), "Lost the connection to \u2068Bo\u2069.");
    assert.equal(text("ended", { message: "streamFull" }), "The stream ended.");
    assert.deepEqual([3, 2, 1, 0].map(countdownText), ["Trying again in 3 s.", "Trying again in 2 s.", "Trying again in 1 s.", "Trying again now…"]);
  });
});

describe("store", () => {
  test("watch commands clear the error first, tile commands keep it; a refused command is a failed one", async () => {
    const fake = installFakeBridge();
    const store = createWatchStore();
    await new Promise((resolve) => setTimeout(resolve, 5));
    fake.push("node-event", { type: "error", kind: "inviteExpired" });
    assert.equal(await store.send({ type: "setTileMuted", watchId: "w1", muted: true }), true);
    assert.equal(store.state.error, "inviteExpired");
    const adding = store.send({ type: "addWatch", invite: "x" });
    assert.equal(store.state.error, null);
    await adding;
    fake.scriptNode("leave", () => reject("anything"));
    assert.equal(await store.send({ type: "leave" }), false);
    assert.equal(store.state.error, "commandFailed");
    store.dispose();
  });
});
