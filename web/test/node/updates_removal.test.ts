// The update holder's readers and transitions, the export and identity texts, and the removal preview reader.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { confirmed, problemFor, readPreview, readRemovalReady, registryText } from "../../src/removal/preview";
import { exportResultText } from "../../src/update/updates_section";
import {
  type UpdateAction,
  type UpdateState,
  actionFromCheck,
  actionFromEvent,
  bannerCard,
  initialUpdateState,
  megabytes,
  readOffer,
  statusText,
  updateReducer,
} from "../../src/update/update_state";

const offer = (extra: Record<string, unknown> = {}) => ({ type: "updateAvailable", version: "1.2.3", published: "2026-12-01", notes: "Fixes", signedBy: "main", required: false, ...extra });
const run = (actions: (UpdateAction | null)[], from: UpdateState = initialUpdateState()) => actions.reduce((s, a) => (a ? updateReducer(s, a) : s), from);

describe("update offers", () => {
  test("a version of two groups is void; any signer but main is the spare key", () => {
    assert.equal(readOffer(offer({ version: "1.2" })), null);
    assert.equal(actionFromEvent(offer({ version: "1.2" })), null);
    assert.equal(readOffer(offer({ signedBy: "Main" }))!.signedBy, "spare");
    assert.equal(readOffer(offer({ published: "1 Dec" }))!.published, null);
  });

  test("notes: 20 lines keep 16; 3000 bytes are cut to at most 1024 before splitting; 10^5 characters bounded", () => {
    assert.equal(readOffer(offer({ notes: Array.from({ length: 20 }, (_, i) => `line ${i}`).join("\r\n") }))!.notes.length, 16);
    const long = readOffer(offer({ notes: "é".repeat(1500) }))!.notes;
    assert.ok(new TextEncoder().encode(long.join("\n")).length <= 1024);
    assert.ok(readOffer(offer({ notes: "x".repeat(100_000) }))!.notes[0]!.length <= 1024);
  });

  test("progress: bytes within 0..2^30, received never above total; unknown phases ignored", () => {
    assert.deepEqual(actionFromEvent({ type: "updateProgress", phase: "downloading", receivedBytes: 11, totalBytes: 10 }), { type: "progress", phase: "downloading", received: 10, total: 10 });
    assert.deepEqual(actionFromEvent({ type: "updateProgress", phase: "downloading", receivedBytes: 5, totalBytes: 2 ** 31 }), { type: "progress", phase: "downloading", received: 0, total: 0 });
    assert.equal(actionFromEvent({ type: "updateProgress", phase: "starting" }), null);
    assert.equal(megabytes(5 * 1048576, 10 * 1048576), "5.0 of 10.0 MB");
  });

  test("check results and failures", () => {
    assert.deepEqual(actionFromCheck({ type: "upToDate", version: "1.0" }), { type: "upToDate", version: null });
    assert.deepEqual(actionFromCheck({ type: "available", version: "x" }), { type: "failed", reason: "internal", fromCheck: true });
    assert.deepEqual(actionFromCheck({ type: "failed", reason: "diskFull" }), { type: "failed", reason: "diskFull", fromCheck: true });
    assert.deepEqual(actionFromEvent({ type: "updateFailed", reason: "gone" }), { type: "failed", reason: "internal", fromCheck: false });
  });
});

describe("update transitions", () => {
  const installing = run([actionFromEvent(offer()), { type: "progress", phase: "starting", received: 0, total: 0 }]);

  test("while installing, a check's result, an offer and a failure from check change nothing", () => {
    assert.equal(installing.view.kind, "installing");
    for (const action of [{ type: "checking" }, actionFromCheck({ type: "upToDate", version: "1.2.3" }), actionFromEvent(offer({ version: "9.9.9" })), { type: "failed", reason: "busy", fromCheck: true }] as UpdateAction[]) {
      assert.equal(updateReducer(installing, action), installing);
    }
    assert.equal(run([{ type: "failed", reason: "cancelled", fromCheck: false }], installing).view.kind, "failed");
  });

  test("Not now: the periodic offer of the same version stays hidden; a newer one or the user's own check shows again", () => {
    const dismissed = run([actionFromEvent(offer()), { type: "dismiss" }]);
    assert.equal(bannerCard(dismissed), null);
    assert.equal(bannerCard(run([actionFromEvent(offer())], dismissed)), null);
    assert.equal(bannerCard(run([actionFromEvent(offer({ version: "1.2.4" }))], dismissed)), "offer");
    assert.equal(bannerCard(run([actionFromCheck({ ...offer(), type: "available" })], dismissed)), "offer");
    assert.equal(bannerCard(run([{ type: "progress", phase: "starting", received: 0, total: 0 }], dismissed)), "progress");
  });

  test("progress without an offer is ignored; a failed check without one shows only in the status line", () => {
    const idle = initialUpdateState();
    assert.equal(updateReducer(idle, { type: "progress", phase: "starting", received: 0, total: 0 }), idle);
    const failed = run([{ type: "checking" }, { type: "failed", reason: "notAvailable", fromCheck: true }]);
    assert.equal(bannerCard(failed), null);
    assert.equal(statusText(failed.view), "Checking for updates isn't available in this version yet.");
    assert.equal(statusText(run([actionFromCheck({ type: "upToDate", version: "1.0.0" })]).view), "Quillmere is up to date (1.0.0).");
  });

  test("export results", () => {
    assert.equal(exportResultText({ type: "saved", fileName: "a".repeat(200) }), `Saved as ${"a".repeat(127)}….`);
    assert.equal(exportResultText({ type: "saved", fileName: "" }), "Something went wrong. Try again.");
    assert.equal(exportResultText({ type: "cancelled" }), "");
    assert.equal(exportResultText({ type: "refusedWhileLive" }), "Finish your stream first.");
  });
});

describe("removal preview", () => {
  const token = "0123456789abcdef0123456789abcdef";
  const preview = (extra: Record<string, unknown> = {}) => ({ registry: [], exeLeftovers: [], dataFolders: [], firewall: { ownRules: 0, stalePaths: [], staleMore: 0, offer: "manual" }, ...extra });

  test("a token of 31 digits, in capitals, with a letter past f or of 10^6 characters, or a preview without firewall object, is void", () => {
    assert.ok(readRemovalReady({ type: "removalReady", token, preview: preview() }));
    for (const bad of [token.slice(1), token.toUpperCase(), token.replace("f", "g"), "a".repeat(1_000_000), 5]) assert.equal(readRemovalReady({ token: bad, preview: preview() }), null);
    assert.equal(readRemovalReady({ token, preview: preview({ firewall: [] }) }), null);
  });

  test("lists are bounded and unreadable lines dropped; foreign files beyond 16 are counted", () => {
    const read = readPreview(
      preview({
        registry: [
          { target: "startupEntry", action: { type: "delete" } },
          { target: "startupEntry", action: { type: "move" } },
          { target: "desktop", action: { type: "delete" } },
          { target: "linkRegistration", action: { type: "deleteStale", path: "/old", driveNotConnected: true } },
        ],
        exeLeftovers: Array.from({ length: 20 }, () => "p".repeat(100_000)),
        dataFolders: [{ path: "/d", foreign: Array.from({ length: 20 }, (_, i) => `/d/f${i}`), foreignMore: 3, deleteCount: -1, inUse: "yes" }, { nopath: true }],
        firewall: { ownRules: 1e7, stalePaths: Array.from({ length: 18 }, () => "/x"), staleMore: 2, offer: "sudo" },
      }),
    )!;
    assert.equal(read.registry.length, 2);
    assert.equal(registryText(read.registry[0]!).text, "Start at login entry: will be removed.");
    assert.equal(read.exeLeftovers.length, 16);
    assert.equal(read.exeLeftovers[0]!.length, 300);
    assert.deepEqual([read.folders.length, read.folders[0]!.foreign.length, read.folders[0]!.foreignMore, read.folders[0]!.deleteCount, read.folders[0]!.inUse], [1, 16, 7, 0, false]);
    assert.deepEqual([read.firewall.ownRules, read.firewall.stalePaths.length, read.firewall.staleMore, read.firewall.offer], [0, 16, 4, "manual"]);
  });

  test("confirmation word and problem texts", () => {
    assert.deepEqual(["remove", "REMOVE!", " REMOVE ", "REMOVE"].map(confirmed), [false, false, true, true]);
    assert.deepEqual(problemFor("notAvailable"), { text: "Removing Quillmere from this PC isn't available in this version yet.", retry: false });
    assert.deepEqual(problemFor("internal"), { text: "Couldn't check what to remove. Try again.", retry: true });
  });
});

describe("every application command error has its screen's text", async () => {
  const { APP_COMMAND_ERRORS } = await import("../../src/contract/vocabulary");
  const { savedErrorText } = await import("../../src/layouts/saved");
  const { settingsErrorText } = await import("../../src/settings/texts");
  test("saved layouts, settings, removal", () => {
    const screens = APP_COMMAND_ERRORS.map((code) => [code, savedErrorText(code), settingsErrorText(code), problemFor(code).text]);
    assert.deepEqual(screens, [
      ["invalidInput", "That name can't be used. Try another one.", "That value can't be used.", "Couldn't check what to remove. Try again."],
      ["notAvailable", "Saved layouts aren't available in this version yet.", "Changing this isn't available in this version yet.", "Removing Quillmere from this PC isn't available in this version yet."],
      ["busy", "Still busy with the last change. Try again in a moment.", "Quillmere is busy right now. Try again in a moment.", "Quillmere is busy right now. Try again in a moment."],
      ["refusedWhileLive", "Something went wrong. Try again.", "Finish your stream first.", "Finish your stream first. Nothing was removed."],
      ["nameTaken", "Something went wrong. Try again.", "That name is already used.", "Couldn't check what to remove. Try again."],
      ["full", "You can keep 16 layouts. Delete one to save another.", "There's no room for more.", "Couldn't check what to remove. Try again."],
      ["notFound", "That layout was already deleted.", "That's no longer there.", "Couldn't check what to remove. Try again."],
      ["saveFailed", "Couldn't save the layout. Try again.", "Couldn't save. Check that the drive isn't full or read-only.", "Couldn't check what to remove. Try again."],
      ["expired", "Something went wrong. Try again.", "That took too long. Try again.", "That took too long, so nothing was removed. Check again to see the current list."],
      ["internal", "Something went wrong. Try again.", "Something went wrong. Try again.", "Couldn't check what to remove. Try again."],
    ]);
  });
});
