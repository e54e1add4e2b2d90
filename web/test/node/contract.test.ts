import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, mock, test } from "node:test";
import {
  AppCommandError,
  EngineStateTracker,
  appCommand,
  listenFor,
  onAppEvent,
  onAppNotice,
  onEngineState,
  readEngineState,
  readSavedName,
  readStartup,
  sanitizeStartup,
  sendNodeCommand,
} from "../../src/contract/contract";
import { type FakeBridge, answer, delay, installFakeBridge, reject, silence } from "../fake-bridge/fake_bridge";

const flush = async (times = 5) => {
  for (let i = 0; i < times; i++) await Promise.resolve();
};

describe("startup reply", () => {
  const defaults: Record<string, unknown> = { name: null, gameAudioSupported: true, audioMode: "gameOnly", gameVolume: 100, notices: [] };
  const cases: [string, unknown, Record<string, unknown>][] = [
    ["a JSON array counts as an empty object", [1, 2], {}],
    ["a string counts as an empty object", "hello", {}],
    ["null counts as an empty object", null, {}],
    ["spaces alone are no name", { name: "   " }, {}],
    ["65 code points are no name", { name: "é".repeat(65) }, {}],
    ["64 astral code points are a name", { name: "😀".repeat(64) }, { name: "😀".repeat(64) }],
    ["62 letters with a space each side are kept as sent", { name: ` ${"a".repeat(62)} ` }, { name: ` ${"a".repeat(62)} ` }],
    ["a volume of 50.5 is the default", { gameVolume: 50.5 }, {}],
    ["a volume of -1 is the default", { gameVolume: -1 }, {}],
    ["a volume of 101 is the default", { gameVolume: 101 }, {}],
    ['a volume of "50" is the default', { gameVolume: "50" }, {}],
    ["a volume of 0 stays", { gameVolume: 0 }, { gameVolume: 0 }],
    ["game only without game audio is none", { audioMode: "gameOnly", gameAudioSupported: false }, { audioMode: "none", gameAudioSupported: false }],
    ["no mode without game audio is none", { gameAudioSupported: false }, { audioMode: "none", gameAudioSupported: false }],
    ["all PC audio stays with game audio", { audioMode: "allPcAudio" }, { audioMode: "allPcAudio" }],
    ["all PC audio stays without", { audioMode: "allPcAudio", gameAudioSupported: false }, { audioMode: "allPcAudio", gameAudioSupported: false }],
    ['"no" counts as supported', { gameAudioSupported: "no" }, {}],
    ["notices keep known kinds in order, duplicates too", { notices: ["saveFailed", 7, "other", "saveFailed"] }, { notices: ["saveFailed", "saveFailed"] as never }],
    ["notices that are no list are none", { notices: "saveFailed" }, {}],
    ['engine "stopping" is left out', { engine: "stopping" }, {}],
    ['engine "starting" is kept', { engine: "starting" }, { engine: "starting" }],
  ];
  for (const [name, reply, expected] of cases) {
    test(name, () => assert.deepEqual(sanitizeStartup(reply), { ...defaults, ...expected }));
  }
});

describe("startup reads", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installFakeBridge();
    mock.timers.enable({ apis: ["setTimeout"] });
  });
  afterEach(() => mock.timers.reset());

  test("a reply after 3000 ms is ignored and the page starts with the defaults", async () => {
    fake.script("app_startup", () => delay(3001, answer({ name: "Ann", engine: "starting" })));
    const read = readStartup();
    mock.timers.tick(3000);
    const startup = await read;
    assert.deepEqual(startup, { name: null, gameAudioSupported: true, audioMode: "gameOnly", gameVolume: 100, notices: [] });
  });

  test("a reply just before the limit is taken", async () => {
    fake.script("app_startup", () => delay(2999, answer({ name: "Ann" })));
    const read = readStartup();
    mock.timers.tick(2999);
    assert.equal((await read).name, "Ann");
  });

  test("a silent or failing back end gives the defaults; the saved-name read fails instead", async () => {
    fake.script("app_startup", () => silence());
    const read = readStartup();
    const saved = readSavedName();
    const engine = readEngineState();
    mock.timers.tick(3000);
    assert.equal((await read).name, null);
    await assert.rejects(saved);
    assert.equal(await engine, null);
    fake.script("app_startup", () => reject({ not: "a string" }));
    assert.equal((await readStartup()).gameVolume, 100);
  });

  test("the engine read gives ready for a missing or unknown state", async () => {
    fake.script("app_startup", () => answer({ engine: "stopping" }));
    assert.equal(await readEngineState(), "ready");
    fake.script("app_startup", () => answer({ engine: "unavailable" }));
    assert.equal(await readEngineState(), "unavailable");
  });
});

describe("commands", () => {
  test("engine commands go as cmd; a rejection reaches the caller as it is", async () => {
    const fake = installFakeBridge();
    await sendNodeCommand({ type: "pause" });
    assert.deepEqual(fake.calls.at(-1), { command: "node_command", args: { cmd: { type: "pause" } } });
    fake.scriptNode("stop", () => reject(17));
    await assert.rejects(sendNodeCommand({ type: "stop" }), (error) => error === 17);
  });

  test("every application command failure is an AppCommandError with one of the ten codes", async () => {
    const fake = installFakeBridge();
    const cases: [unknown, string][] = [
      ["busy", "busy"],
      ["refusedWhileLive", "refusedWhileLive"],
      ["timeout", "internal"],
      ["Busy", "internal"],
      [42, "internal"],
      [{ code: "busy" }, "internal"],
      [new Error("shell failed"), "internal"],
    ];
    for (const [value, code] of cases) {
      fake.scriptApp("listBlocked", () => reject(value));
      await assert.rejects(appCommand({ type: "listBlocked" }, "blocked"), (error: unknown) => {
        assert.ok(error instanceof AppCommandError);
        assert.equal(error.name, "AppCommandError");
        assert.equal(error.message, code);
        return error.code === code;
      });
    }
    for (const reply of [{ type: "done" }, null, "settings", [{ type: "settings" }]]) {
      fake.scriptApp("getSettings", () => answer(reply));
      await assert.rejects(appCommand({ type: "getSettings" }, "settings"), (error: unknown) => (error as AppCommandError).code === "internal");
    }
    fake.scriptApp("getSettings", () => answer({ type: "settings", settings: { a: 1 } }));
    assert.deepEqual(await appCommand({ type: "getSettings" }, "settings"), { type: "settings", settings: { a: 1 } });
  });
});

describe("events", () => {
  test("notices, engine states and application events outside their vocabularies are dropped", async () => {
    const fake = installFakeBridge();
    const got: unknown[] = [];
    await onAppNotice((kind) => got.push(kind));
    await onEngineState((state) => got.push(state));
    await onAppEvent((event) => got.push(event.type));
    for (const payload of ["newIdentity", "NewIdentity", 3, null]) fake.push("app-notice", payload);
    for (const payload of ["ready", "stopping", { state: "ready" }]) fake.push("engine-state", payload);
    for (const payload of [{ type: "updateFailed" }, { type: "other" }, "updateFailed", null, [{ type: "hotkeyPause" }]]) fake.push("app-event", payload);
    assert.deepEqual(got, ["newIdentity", "ready", "updateFailed"]);
  });

  test("a listener gone before its subscription is in place ends it at once; events after that are ignored", async () => {
    const fake = installFakeBridge();
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      fake.listenModes.set("node-event", { delayMs: 50, deliverAfterUnlisten: true });
      const got: unknown[] = [];
      const stop = listenFor((handler) => fake.injected.listen("node-event", handler), (event) => got.push(event));
      stop();
      mock.timers.tick(50);
      await flush();
      fake.push("node-event", { type: "late" });
      assert.deepEqual(got, []);
      assert.equal(fake.listeners("node-event"), 0);
    } finally {
      mock.timers.reset();
    }
  });

  test("a failed subscription reports to its listener only while it lives", async () => {
    const fake = installFakeBridge();
    fake.listenModes.set("node-event", { fail: true });
    let failures = 0;
    listenFor((handler) => fake.injected.listen("node-event", handler), () => undefined, () => failures++);
    const stop = listenFor((handler) => fake.injected.listen("node-event", handler), () => undefined, () => failures++);
    stop();
    await flush();
    assert.equal(failures, 1);
  });
});

describe("engine-state tracking", () => {
  test("the first of the event and the read wins: ready, then a late starting, stays ready", async () => {
    const fake = installFakeBridge();
    fake.script("app_startup", () => delay(5, answer({ engine: "starting" })));
    const tracker = new EngineStateTracker("starting");
    const seen: string[] = [];
    tracker.watch((state) => seen.push(state));
    tracker.start();
    await flush();
    fake.push("engine-state", "ready");
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(tracker.state, "ready");
    assert.deepEqual(seen, ["ready"]);
    fake.push("engine-state", "unavailable");
    assert.equal(tracker.state, "ready");
  });

  test("the read closes the gap when the event came before the subscription", async () => {
    const fake = installFakeBridge();
    fake.script("app_startup", () => answer({ engine: "unavailable" }));
    const tracker = new EngineStateTracker("starting");
    tracker.start();
    await flush(10);
    assert.equal(tracker.state, "unavailable");
  });

  test("a failed subscription counts as ready; ready and unavailable never change", async () => {
    const fake = installFakeBridge();
    fake.listenModes.set("engine-state", { fail: true });
    const tracker = new EngineStateTracker("starting");
    tracker.start();
    await flush();
    assert.equal(tracker.state, "ready");
    const fixed = new EngineStateTracker("unavailable");
    fixed.start();
    fake.listenModes.clear();
    fake.push("engine-state", "ready");
    assert.equal(fixed.state, "unavailable");
    assert.equal(new EngineStateTracker(undefined).state, "ready");
  });

  test("after the page root goes away nothing applies", async () => {
    const fake = installFakeBridge();
    fake.script("app_startup", () => silence());
    const tracker = new EngineStateTracker("starting");
    tracker.start();
    await flush();
    tracker.end();
    fake.listenModes.set("engine-state", { deliverAfterUnlisten: true });
    fake.push("engine-state", "ready");
    assert.equal(tracker.state, "starting");
  });
});
