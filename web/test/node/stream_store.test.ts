import assert from "node:assert/strict";
import { test } from "node:test";
import { EngineStateTracker } from "../../src/contract/contract";
import { createStreamStore } from "../../src/state/stream_store";
import { answer, installFakeBridge, reject, silence } from "../fake-bridge/fake_bridge";

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

test("sources are listed once, as soon as the subscription is in place and the engine has left starting", async () => {
  const fake = installFakeBridge();
  fake.script("app_startup", () => silence());
  const tracker = new EngineStateTracker("starting");
  tracker.start();
  const store = createStreamStore(tracker, () => 1);
  await settle();
  assert.equal(fake.sent("listSources").length, 0);
  fake.push("engine-state", "unavailable");
  await settle();
  fake.push("engine-state", "ready");
  await settle();
  assert.equal(fake.sent("listSources").length, 1);
  fake.push("node-event", { type: "sources", sources: [{ id: "A", name: "Game", kind: "window" }] });
  assert.deepEqual(store.state.sources, [{ id: "A", name: "Game", kind: "window" }]);
  store.dispose();
  fake.listenModes.set("node-event", { deliverAfterUnlisten: true });
  fake.push("node-event", { type: "sources", sources: [] });
  assert.equal(store.state.sources!.length, 1);
});

test("send clears the error first and records a rejected command; a failed subscription is a failed command", async () => {
  const fake = installFakeBridge();
  const tracker = new EngineStateTracker("ready");
  const store = createStreamStore(tracker);
  await settle();
  fake.scriptNode("pause", () => reject("anything"));
  assert.equal(await store.send({ type: "pause" }), false);
  assert.equal(store.state.error, "commandFailed");
  fake.scriptNode("pause", () => answer(null));
  const sending = store.send({ type: "pause" });
  assert.equal(store.state.error, null);
  assert.equal(await sending, true);

  const failing = installFakeBridge();
  failing.listenModes.set("node-event", { fail: true });
  const other = createStreamStore(tracker);
  await settle();
  assert.equal(other.state.error, "commandFailed");
  assert.equal(failing.sent("listSources").length, 0);
});
