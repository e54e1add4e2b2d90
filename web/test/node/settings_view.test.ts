import assert from "node:assert/strict";
import { test } from "node:test";
import { SETTINGS_FALLBACK, StreamSettingsView, mergeSettings } from "../../src/state/settings_view";
import { SETTINGS, answer, delay, installFakeBridge, reject } from "../fake-bridge/fake_bridge";

test("a reply is merged field by field; bad fields keep the view's value", () => {
  const merged = mergeSettings(SETTINGS_FALLBACK, {
    quality: "ultra",
    qualityAuto: 1,
    prioritize: "sharpness",
    requireApproval: true,
    pauseHotkey: "Ctrl+Shift+😀",
  });
  assert.deepEqual(merged, { ...SETTINGS_FALLBACK, prioritize: "sharpness", requireApproval: true });
  assert.equal(mergeSettings(SETTINGS_FALLBACK, { pauseHotkey: "Ctrl+Shift+B" }).pauseHotkey, "Ctrl+Shift+B");
  assert.equal(mergeSettings({ ...SETTINGS_FALLBACK, pauseHotkey: "F9" }, { pauseHotkey: null }).pauseHotkey, null);
  assert.equal(mergeSettings(SETTINGS_FALLBACK, { pauseHotkey: "x".repeat(49) }).pauseHotkey, null);
  assert.equal(mergeSettings(SETTINGS_FALLBACK, [1]), SETTINGS_FALLBACK);
});

test("a getSettings reply that arrives after the reply to a later updateSettings is ignored", async () => {
  const fake = installFakeBridge();
  fake.scriptApp("getSettings", () => delay(30, answer({ type: "settings", settings: { ...SETTINGS, joinSounds: true } })));
  fake.scriptApp("updateSettings", () => answer({ type: "settings", settings: { ...SETTINGS, joinSounds: false } }));
  const view = new StreamSettingsView();
  const read = view.read();
  assert.equal(await view.writeJoinSounds(false), "saved");
  await read;
  assert.equal(view.settings.joinSounds, false);
  assert.deepEqual(fake.appSent("updateSettings"), [{ type: "updateSettings", patch: { joinSounds: false } }]);
});

test("a failed read keeps the view; writes answer saved, unavailable or failed", async () => {
  const fake = installFakeBridge();
  const view = new StreamSettingsView();
  assert.equal((await view.read()).qualityAuto, true);
  fake.scriptApp("getSettings", () => reject("internal"));
  assert.equal((await view.read()).qualityAuto, true);
  fake.scriptApp("updateSettings", () => reject("notAvailable"));
  assert.equal(await view.writeJoinSounds(false), "unavailable");
  fake.scriptApp("updateSettings", () => reject("busy"));
  assert.equal(await view.writeJoinSounds(false), "failed");
  fake.scriptApp("updateSettings", () => answer({ type: "done" }));
  assert.equal(await view.writeJoinSounds(false), "failed");
});
