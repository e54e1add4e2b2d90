import assert from "node:assert/strict";
import { afterEach, describe, mock, test } from "node:test";
import { checkDisplayName } from "../../src/frame/display_name";
import { addNotice, relayBannerOnEvent } from "../../src/frame/notices";
import { liveFromEvent } from "../../src/frame/live_flag";
import { avatarLetter, displayedName, keyCapParts, nameTooltip, progressModel } from "../../src/kit/basics";
import { rovingTarget, tabStop } from "../../src/kit/roving";
import { PausableTimer, overflowToasts } from "../../src/kit/toast_timer";
import { OFFLINE_STATUS, type StreamStatus, type ViewerRow } from "../../src/state/stream";
import { codePointCount, cutCodePoints, cutUnits } from "../../src/text/text";
import {
  badgeDetail,
  hotkeyKeys,
  inviteRevealed,
  qualityLine,
  selectedSource,
  setupHint,
  sourceLabel,
  stopDescription,
  uploadBar,
} from "../../src/stream/logic";
import { changesText, detailsLine, inviteUsesText, timeWatched, viewerChanges } from "../../src/stream/viewers_logic";

const status = (extra: Partial<StreamStatus>): StreamStatus => ({ ...OFFLINE_STATUS, state: "live", ...extra });

describe("code points", () => {
  // Lone surrogates count as one, as the string's own iteration counts them.
  const texts = ["", "abc", "😀a😀", "\ud83d", "a\ud83d", "\ude00\ud83d\ude00", "\ud83d\ud83d\ude00", "ŗ".repeat(261), "😀".repeat(70) + "\ud800"];
  test("counts and cuts agree with string iteration at every limit", () => {
    for (const text of texts) {
      const points = [...text];
      assert.equal(codePointCount(text), points.length, JSON.stringify(text));
      for (let limit = 0; limit <= points.length + 1; limit++) assert.equal(cutCodePoints(text, limit), points.slice(0, limit).join(""), `${JSON.stringify(text)} at ${limit}`);
    }
  });
  test("a cut by units ends before a pair it would split", () => {
    const rows: [string, number, string][] = [["ab", 1, "a"], ["a😀", 2, "a"], ["😀😀", 3, "😀"], ["😀😀", 4, "😀😀"], ["😀", 1, ""]];
    for (const [text, limit, cut] of rows) assert.equal(cutUnits(text, limit), cut, `${JSON.stringify(text)} at ${limit}`);
  });
});

describe("display-name check", () => {
  const cases: [string, ReturnType<typeof checkDisplayName>][] = [
    ["", { ok: false, reason: "empty" }],
    ["   \u200b ", { ok: false, reason: "whitespace" }],
    ["\u00a0\u2028", { ok: false, reason: "whitespace" }],
    ["😀".repeat(33), { ok: false, reason: "tooLong" }],
    ["👩‍👩‍👧".repeat(32), { ok: false, reason: "tooLong" }],
    ["😀".repeat(32), { ok: true, name: "😀".repeat(32) }],
    ["  Ann  ", { ok: true, name: "Ann" }],
    ["e\u0301".repeat(32), { ok: true, name: "e\u0301".repeat(32) }],
  ];
  for (const [text, expected] of cases) test(JSON.stringify(text), () => assert.deepEqual(checkDisplayName(text), expected));
  test("a family emoji of 18 bytes counts once toward 32 graphemes but its bytes toward 256", () => {
    assert.deepEqual(checkDisplayName("👩‍👩‍👧".repeat(14)), { ok: true, name: "👩‍👩‍👧".repeat(14) });
    assert.deepEqual(checkDisplayName("👩‍👩‍👧".repeat(15)), { ok: false, reason: "tooLong" });
  });
});

describe("frame state", () => {
  test("a notice kind already listed is not added again; once dismissed it can come back", () => {
    let list = addNotice(addNotice([], "saveFailed", 1), "saveFailed", 2);
    assert.equal(list.length, 1);
    list = list.filter((entry) => entry.key !== 1);
    assert.equal(addNotice(list, "saveFailed", 3).length, 1);
  });

  test("relay banner: healthy hides, a new outage shows it again after a dismissal", () => {
    let banner = relayBannerOnEvent({ down: false, dismissed: false }, { type: "tip", kind: "relayUnreachable" });
    assert.deepEqual(banner, { down: true, dismissed: false });
    banner = { ...banner, dismissed: true };
    assert.deepEqual(relayBannerOnEvent(banner, { type: "tip", kind: "relayUnreachable" }), banner);
    banner = relayBannerOnEvent(banner, { type: "networkHealth", homeRelay: "healthy" });
    assert.deepEqual(banner, { down: false, dismissed: true });
    assert.deepEqual(relayBannerOnEvent(banner, { type: "networkHealth", homeRelay: "unreachable" }), { down: true, dismissed: false });
  });

  test("live flag follows streamStatus only", () => {
    assert.equal(liveFromEvent(false, { type: "streamStatus", state: "starting" }), true);
    assert.equal(liveFromEvent(true, { type: "streamStatus", state: "offline" }), false);
    assert.equal(liveFromEvent(true, { type: "streamStatus", state: 3 }), true);
    assert.equal(liveFromEvent(false, { type: "viewers" }), false);
  });
});

describe("stream panel wording", () => {
  test("badge, quality line, upload bar and stop dialog", () => {
    assert.equal(badgeDetail(status({ viewers: 3, pending: 2, paused: true })), "Paused · 3 watching · 2 waiting");
    assert.equal(badgeDetail(status({ state: "starting" })), null);
    assert.equal(qualityLine(status({ auto: true })), "Auto · Starting…");
    assert.equal(qualityLine(status({ rung: { w: 1280, h: 720, fps: 30 } })), "720p30");
    assert.equal(qualityLine(status({ rung: { w: 1920, h: 1080, fps: 60 }, auto: true })), "1080p60 · auto");
    assert.deepEqual(uploadBar(status({ uploadBps: 1_500_000, bitrateBps: 6_000_000, viewerCap: 4 })), { value: 1_500_000, max: 24_000_000, text: "1.5 Mbps" });
    assert.equal(uploadBar(status({})).max, 1);
    assert.equal(uploadBar(status({ uploadBps: 5, bitrateBps: 2, viewerCap: 0 })).max, 5);
    assert.deepEqual([0, 1, 2].map(stopDescription), [
      "No one is watching right now.",
      "1 person watching will be disconnected.",
      "2 people watching will be disconnected.",
    ]);
  });

  test("hotkey keys: split, trimmed, at most five, the control names shown as Ctrl", () => {
    assert.deepEqual(hotkeyKeys("CommandOrControl+Shift+B"), ["Ctrl", "Shift", "B"]);
    assert.deepEqual(hotkeyKeys(" cmdorctrl + + CONTROL +a+b+c+d"), ["Ctrl", "Ctrl", "a", "b", "c"]);
    assert.deepEqual(hotkeyKeys(null), []);
    assert.deepEqual(keyCapParts(" + "), []);
  });

  test("invite shown at the copied number and the next, hidden after", () => {
    assert.deepEqual([3, 4, 5].map((seq) => inviteRevealed(3, seq)), [true, true, false]);
    assert.equal(inviteRevealed(null, 3), false);
  });

  test("source selection and hints", () => {
    const a = { id: "A", name: "Game \u202eA", kind: "window" as const };
    const b = { id: "B", name: "Screen", kind: "display" as const };
    assert.equal(selectedSource([a, b], null), "A");
    assert.equal(selectedSource([b], null), "B");
    assert.equal(selectedSource([a], "B"), null);
    assert.equal(setupHint(null, null), "Looking for games and screens…");
    assert.equal(setupHint([a], "B"), "The window you picked closed. Pick another source.");
    assert.equal(setupHint([], "B"), "Open your game, then it shows up here.");
    assert.equal(setupHint([a], null), null);
    assert.equal(sourceLabel(a), "\u2068Game A\u2069 (window)");
  });
});

describe("viewers card wording", () => {
  const viewer = (id: string, state: "pending" | "watching", name = id): ViewerRow => ({
    id,
    state,
    name,
    fingerprint: "ABCD-EFGH-IJKL",
    seenBefore: false,
    inviteUses: null,
    quality: null,
    path: null,
    watchingSinceMs: null,
    rttMs: null,
    framesDropped: 0,
    mixedScriptName: false,
    joinedVia: "invite",
  });
  const iso = (name: string) => `\u2068${name}\u2069`;

  test("five requests at once name three and count the rest", () => {
    const after = ["A", "B", "C", "D", "E"].map((n) => viewer(n, "pending"));
    assert.equal(changesText(viewerChanges([], after, true)), `${iso("A")}, ${iso("B")}, ${iso("C")} and 2 more want to watch. `);
  });

  test("an allowed request joins; leaving is announced; joins are left to toasts when asked", () => {
    const before = [viewer("A", "pending"), viewer("B", "watching")];
    const after = [viewer("A", "watching"), viewer("C", "pending", "   ")];
    assert.equal(changesText(viewerChanges(before, after, true)), `${iso("A")} joined. ${iso("B")} left. ${iso("Unnamed")} wants to watch. `);
    assert.equal(changesText(viewerChanges(before, after, false)), `${iso("Unnamed")} wants to watch. `);
    assert.equal(changesText(viewerChanges(after, after, true)), null);
  });

  test("invite uses, time watched and the details line", () => {
    assert.equal(inviteUsesText({ used: 2, limit: null }), "Invite used 2 times");
    assert.equal(inviteUsesText({ used: 1, limit: null }), "Invite used 1 time");
    assert.equal(inviteUsesText({ used: 1, limit: 3 }), "Invite used 1 of 3");
    assert.equal(timeWatched(1000, 5000), "0:00");
    assert.equal(timeWatched(3_599_999, 0), "59:59");
    assert.equal(timeWatched(3_600_000, 0), "1:00:00");
    assert.equal(detailsLine({ ...viewer("A", "watching"), rttMs: 12.6, framesDropped: 1, joinedVia: "discord" }), "Joined from Discord · Ping 13 ms · 1 frame dropped · Key ABCD-EFGH-IJKL");
    assert.equal(detailsLine(viewer("A", "watching")), "Ping not measured yet · 0 frames dropped · Key ABCD-EFGH-IJKL");
  });
});

describe("building blocks", () => {
  afterEach(() => mock.timers.reset());

  test("a toast hovered from 4 s to 10 s goes about 1 s after", () => {
    mock.timers.enable({ apis: ["setTimeout", "Date"], now: 0 });
    let gone = false;
    const timer = new PausableTimer(5000, () => (gone = true));
    mock.timers.tick(4000);
    timer.setHovered(true);
    mock.timers.tick(6000);
    timer.setHovered(false);
    mock.timers.tick(999);
    assert.equal(gone, false);
    mock.timers.tick(1);
    assert.equal(gone, true);
  });

  test("hover and focus both hold the timer; it runs again only when both have gone", () => {
    mock.timers.enable({ apis: ["setTimeout", "Date"], now: 0 });
    let gone = false;
    const timer = new PausableTimer(5000, () => (gone = true));
    timer.setFocused(true);
    timer.setHovered(true);
    timer.setHovered(false);
    mock.timers.tick(10_000);
    assert.equal(gone, false);
    timer.setFocused(false);
    mock.timers.tick(5000);
    assert.equal(gone, true);
  });

  test("four loose toasts dismiss the oldest at once; sticky ones and ones with actions stay", () => {
    const toasts = [{ id: "1" }, { id: "a", action: {} }, { id: "2" }, { id: "3" }, { id: "4" }, { id: "s", sticky: true }];
    assert.deepEqual(overflowToasts(toasts, 3), ["1"]);
    assert.deepEqual(overflowToasts(toasts, 0), ["1", "2", "3"]);
    assert.deepEqual(overflowToasts([{ id: "x", sticky: false, action: {} }, { id: "y" }], 1), ["x"]);
  });

  test("progress: a bad maximum counts as 100; no value is indeterminate", () => {
    assert.deepEqual(progressModel(50, 0), { max: 100, value: 50, text: "50%" });
    assert.deepEqual(progressModel(null), { max: 100, value: null, text: "Working…" });
    assert.deepEqual(progressModel(Number.NaN, 10), { max: 10, value: 0, text: "0%" });
    assert.deepEqual(progressModel(30, 20, "x"), { max: 20, value: 20, text: "x" });
  });

  test("roving keys: wrap, skip disabled, ignore modifiers; the Tab stop falls to the first enabled item", () => {
    const items = [{ value: "a", disabled: true }, { value: "b" }, { value: "c" }];
    assert.equal(tabStop(items, "a"), "b");
    assert.equal(tabStop(items, null), "b");
    assert.equal(rovingTarget("choice", items, "c", { key: "ArrowRight" }), "b");
    assert.equal(rovingTarget("choice", items, "b", { key: "ArrowUp" }), "c");
    assert.equal(rovingTarget("choice", items, "b", { key: "ArrowDown", shiftKey: true }), null);
    assert.equal(rovingTarget("choice", items, "b", { key: " ", shiftKey: true }), "b");
    assert.equal(rovingTarget("choice", items, "b", { key: " ", ctrlKey: true }), null);
    assert.equal(rovingTarget("tabs", items, "c", { key: "Home" }), "b");
    assert.equal(rovingTarget("tabs", items, "b", { key: "End" }), "c");
    assert.equal(rovingTarget("tabs", items, "b", { key: "ArrowDown" }), null);
    assert.equal(rovingTarget("tabs", items, "b", { key: " " }), null);
  });

  test("person line: avatar letter and tooltip skip spaces, formats and bidi controls", () => {
    const name = "  \u202eabc";
    assert.equal(avatarLetter(name), "A");
    assert.equal(nameTooltip(name), "  abc");
    assert.equal(avatarLetter(" \u200b "), "?");
    assert.equal(displayedName("\u2066 "), "Unnamed");
    assert.equal(nameTooltip("\u202e\u2066"), "Unnamed");
  });
});
