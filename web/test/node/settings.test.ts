// The Settings tab's logic: the settings reader, the relay address check (against Node's own URL), the
// shortcut from a key press, the holder's numbered operations, and the report and blocked list readers.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { answer, delay, installFakeBridge, reject } from "../fake-bridge/fake_bridge";
import { checkRelayAddress } from "../../src/settings/relay_address";
import { readBlocked, readNetworkReport } from "../../src/settings/reports";
import { PAGE_SETTINGS_DEFAULTS, readPageSettings, relaysEditable, textCut } from "../../src/settings/settings";
import { SettingsHolder } from "../../src/settings/settings_holder";
import { shortcutFromPress } from "../../src/settings/shortcut";

const hex = (n: number) => n.toString(16).padStart(64, "0");

describe("settings reader", () => {
  test("values outside their set fall back; lists and texts are cut", () => {
    const relays = Array.from({ length: 9 }, (_, i) => `https://r${i}.example.com`);
    const raw = { quality: "ultra", gameVolume: 101, relayUrls: relays, pauseHotkey: "x".repeat(50), toasts: "yes", closeToTray: "always", name: 7 };
    const read = readPageSettings(raw)!;
    assert.equal(read.quality, "sharp");
    assert.equal(read.gameVolume, 100);
    assert.equal(readPageSettings({ gameVolume: -1 })!.gameVolume, 100);
    assert.equal(readPageSettings({ gameVolume: 40 })!.gameVolume, 40);
    assert.deepEqual(read.relayUrls, relays.slice(0, 8));
    assert.equal(relaysEditable(raw), false);
    assert.equal(relaysEditable({ relayUrls: relays.slice(0, 8) }), true);
    assert.equal(relaysEditable({ relayUrls: ["x".repeat(261)] }), false);
    assert.equal(read.pauseHotkey, `${"x".repeat(39)}…`);
    assert.equal(read.toasts, true);
    assert.equal(read.closeToTray, "always");
    assert.equal(read.name, null);
    assert.equal(readPageSettings([]), null);
    assert.deepEqual(readPageSettings({}), PAGE_SETTINGS_DEFAULTS);
    assert.equal(textCut("😀".repeat(65), 64), `${"😀".repeat(63)}…`);
    assert.equal(textCut("😀".repeat(64), 64), "😀".repeat(64));
  });
});

describe("relay address", () => {
  const taken = ["Relay.Example.COM", "relay.example.com:8443", "relay.example.com:443", "https://relay.example.com/", "  relay.example.com  ", "xn--bcher-kva.example"];
  for (const typed of taken) {
    test(`"${typed}" is the origin Node's URL gives`, () => {
      assert.deepEqual(checkRelayAddress(typed), { ok: true, origin: new URL(`https://${typed.trim().replace(/^https:\/\//, "")}`).origin });
    });
  }
  const refused: [string, string][] = [
    ["", "Enter a relay address."],
    ["a".repeat(270), "That address is too long."],
    ["https://", "That isn't a web address."],
    ["http://relay.example.com", "The address must start with https://."],
    ["relay.example.com/path", "Use only the server name, like relay.example.com."],
    ["relay.example.com?x", "Use only the server name, like relay.example.com."],
    ["user@relay.example.com", "Use only the server name, like relay.example.com."],
    ["192.0.2.1", "Use the server's name, like relay.example.com, not an IP address."],
    ["[2001:db8::1]", "Use the server's name, like relay.example.com, not an IP address."],
    ["localhost", "Use the server's name, like relay.example.com, not an IP address."],
    ["-bad.example.com", "Use the server's name, like relay.example.com, not an IP address."],
  ];
  for (const [typed, text] of refused) test(`"${typed.slice(0, 30)}" is refused`, () => assert.deepEqual(checkRelayAddress(typed), { ok: false, text }));
});

describe("pause shortcut", () => {
  const press = (code: string, mods: string, key = "") => ({
    code,
    key,
    ctrlKey: mods.includes("c"),
    altKey: mods.includes("a"),
    shiftKey: mods.includes("s"),
    metaKey: mods.includes("m"),
  });
  const cases: [string, ReturnType<typeof press>, ReturnType<typeof shortcutFromPress>][] = [
    ["Ctrl+Shift+B", press("KeyB", "cs", "B"), { kind: "shortcut", text: "Ctrl+Shift+B" }],
    ["Shift+B alone", press("KeyB", "s", "B"), { kind: "refused" }],
    ["Alt+F13", press("F13", "a"), { kind: "shortcut", text: "Alt+F13" }],
    ["Ctrl+Alt+7", press("Digit7", "ca", "/"), { kind: "shortcut", text: "Ctrl+Alt+7" }],
    ["Ctrl+Meta+K", press("KeyK", "cm", "k"), { kind: "refused" }],
    ["Ctrl+F25", press("F25", "c"), { kind: "refused" }],
    ["Ctrl+Space", press("Space", "c", " "), { kind: "refused" }],
    ["Control alone", press("ControlLeft", "c", "Control"), { kind: "modifier" }],
    ["OS alone", press("OSRight", "", "OS"), { kind: "modifier" }],
    ["the physical key on another layout", press("KeyY", "c", "z"), { kind: "shortcut", text: "Ctrl+Y" }],
  ];
  for (const [name, event, expected] of cases) test(name, () => assert.deepEqual(shortcutFromPress(event), expected));
});

describe("settings holder", () => {
  test("two changes answered in reverse order leave the second shown", async () => {
    const fake = installFakeBridge();
    let n = 0;
    fake.scriptApp("updateSettings", (args) => {
      const patch = (args!.cmd as { patch: Record<string, unknown> }).patch;
      return delay(++n === 1 ? 30 : 1, answer({ type: "settings", settings: { toasts: patch.toasts } }));
    });
    const holder = new SettingsHolder();
    await Promise.all([holder.save({ toasts: false }), holder.save({ toasts: true })]);
    assert.equal(holder.state.settings!.toasts, true);
  });

  test("notAvailable marks the operation; a reply that is not settings is internal", async () => {
    const fake = installFakeBridge();
    fake.scriptApp("updateSettings", () => reject("notAvailable"));
    fake.scriptApp("resetRelays", () => answer({ type: "settings", settings: 5 }));
    const holder = new SettingsHolder();
    assert.deepEqual(await holder.save({ toasts: false }), { ok: false, code: "notAvailable" });
    assert.deepEqual([...holder.state.unavailable], ["updateSettings"]);
    assert.equal(holder.state.problem, "Changing this isn't available in this version yet.");
    assert.deepEqual(await holder.apply("resetRelays", () => import("../../src/contract/contract").then((c) => c.appCommand({ type: "resetRelays" }, "settings"))), { ok: false, code: "internal" });
    assert.equal(holder.state.problem, "Something went wrong. Try again.");
  });

  test("a failed first read, or one that is no settings, is loadFailed", async () => {
    for (const outcome of [reject("internal"), answer({ type: "settings", settings: "x" }), answer({ type: "done" })]) {
      installFakeBridge().scriptApp("getSettings", () => outcome);
      const holder = new SettingsHolder();
      await holder.load();
      assert.equal(holder.state.loadFailed, true);
    }
  });
});

describe("reports", () => {
  test("the network report's rows are cut and fall back", () => {
    const relays = Array.from({ length: 10 }, (_, i) => ({ host: `r${i}`, status: i === 0 ? "healthy" : "weird", home: i === 0 ? true : "true", latencyMs: i === 0 ? 12 : 60001 }));
    const report = readNetworkReport({ relays, publicIpv4: true, publicIpv6: 1, portMapping: "open" });
    assert.equal(report.relays.length, 8);
    assert.equal(report.more, 2);
    assert.deepEqual(report.relays[0], { host: "r0", status: "healthy", home: true, latencyMs: 12 });
    assert.deepEqual(report.relays[1], { host: "r1", status: "notChecked", home: false, latencyMs: null });
    assert.deepEqual([report.publicIpv4, report.publicIpv6, report.portMapping], [true, false, "unknown"]);
  });

  test("blocked: bad ids and repeats dropped, the unblocked left out, 100 kept", () => {
    const many = Array.from({ length: 150 }, (_, i) => ({ id: hex(i), name: `P${i}`, fingerprint: i === 0 ? "ABCD-EFGH-JKMN" : "abcd" }));
    const list = readBlocked([{ id: "A".repeat(64) }, { id: 5 }, ...many, { id: hex(1) }], new Set([hex(2)]));
    assert.equal(list.length, 100);
    assert.deepEqual(list.slice(0, 2).map((p) => [p.id, p.fingerprint]), [[hex(0), "ABCD-EFGH-JKMN"], [hex(1), null]]);
    assert.ok(!list.some((p) => p.id === hex(2)));
  });
});
