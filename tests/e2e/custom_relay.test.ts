// A relay of the friends' own, outside the default relay domain: A types its address into the Settings tab's
// relay field and starts the program again (the engine takes its relays at start); A's invite then names that
// relay. B's confirmation asks about it by its host name; agreed, B watches, and refused (a confirmation
// without consent: the page offers none), B watches over the direct path, without the relay.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Copy, startEach } from "./support/copy";
import { geometry } from "./support/desktop";
import { NameServer } from "./support/dns";
import { Game } from "./support/game";
import { addRelay, agreeToRelay, copyInvite, goLive, moveMainWindow, pasteInvite, stageWindow, viewerPath } from "./support/flows";
import { Net } from "./support/net";
import { openDialog, visibleButton, visibleText } from "./support/page";
import { executable } from "./support/paths";
import { Relay } from "./support/relay";
import { reportingFailures } from "./support/report";
import { readCounters } from "./support/screen";

const A_NAME = "Ann";
const B_NAME = "Bo";
const RELAY_HOST = "relay.friends.example";

let net: Net;
let names: NameServer;
let relay: Relay;
let first: Copy; // A's first start: the desktop, sound server and folder that its second start shares
let a: Copy;
let b: Copy;
let game: Game;
let link: string;

const copies = () => [a ?? first, b].filter((copy): copy is Copy => copy !== undefined);

before(async () => {
  net = await Net.create();
  names = await NameServer.start(`${net.subnet}.1`);
  relay = await Relay.start(net, names, RELAY_HOST);
  const [hostA, hostB] = [await net.addHost("a"), await net.addHost("b")];
  relay.trustIn(hostA.ns);
  relay.trustIn(hostB.ns);
  [first, b] = (await startEach(net, executable(), [
    ["A", { host: hostA, nameServer: names.address }],
    ["B", { host: hostB, nameServer: names.address }],
  ])) as [Copy, Copy];
  game = await reportingFailures(copies, () => Game.start(first));
});

after(async () => {
  try {
    await game?.stop();
    await a?.stop();
    await Promise.all([first?.stop(), b?.stop()]);
    await relay?.stop();
  } finally {
    names?.close();
    await net?.destroy();
  }
});

const withRelayLog = async <T>(body: () => Promise<T>): Promise<T> => {
  try {
    return await body();
  } catch (error) {
    process.stderr.write(`-- the relay:\n${relay.output()}\n`);
    throw error;
  }
};

// The counters read from B's stage over a few seconds, which must rise.
async function risingOnStage(): Promise<void> {
  const stage = await stageWindow(b, A_NAME, 20_000);
  const seen = await readCounters(b.desktop.display, await geometry(b.desktop.display, stage), { forMs: 15_000, enough: 8 });
  const numbers = seen.readings.map((reading) => reading.number);
  process.stderr.write(`B's stage showed ${numbers.join(" ")} (${seen.grabs} pictures, ${seen.unreadable} unreadable)\n`);
  assert.ok(numbers.length >= 3, `B's stage showed ${numbers.length} different counters in ${seen.grabs} pictures over 15 s`);
  for (let i = 1; i < numbers.length; i++) assert.ok(numbers[i]! > numbers[i - 1]!, `B's stage went from ${numbers[i - 1]} to ${numbers[i]}`);
}

const watchButton = visibleButton("Watch", openDialog);

test("A's relay set in Settings: after a new start, A is logged in there and goes live", async () =>
  reportingFailures(copies, () =>
    withRelayLog(async () => {
      await Promise.all([first.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000)]);
      await first.page.openTab("Settings");
      await first.page.until(visibleText("Using Quillmere's default relays."), "the default relays");
      await addRelay(first, relay.url);

      // The relays are the engine's from its start: A closes the program and starts it again.
      await first.killProgram("SIGTERM", 20_000);
      a = await Copy.start("A", net, executable(), { sharing: first });
      await a.page.until("document.querySelector('[role=tab]')", "its tabs, without the welcome form", 60_000);
      await relay.waitForLogin(a.host.address, 30_000);

      await Promise.all([moveMainWindow(a), moveMainWindow(b)]);
      await goLive(a);
      link = await copyInvite(a);
    }),
  ));

test("B's confirmation asks about A's relay; agreed, B watches", async () =>
  reportingFailures(copies, () =>
    withRelayLog(async () => {
      assert.ok(link, "A made no invite");
      await pasteInvite(b, link, A_NAME);
      await b.page.until(`(${openDialog})?.textContent.includes(${JSON.stringify(`Custom relay: ${RELAY_HOST}`)})`, `"Custom relay: ${RELAY_HOST}"`);
      await b.page.until(visibleText("This invite connects through a server you haven't set up. Only use it if you trust your friend's relay."), "the custom relay's warning");
      assert.equal(await b.page.run<boolean>(`return ${watchButton}?.disabled;`), true, `"Watch" before "Use this relay" is switched on`);
      await agreeToRelay(b, RELAY_HOST);
      // The consent names the relay to the engine, which resolves its host through B's name server and
      // checks its address before dialling.
      const asked = names.asked.length;
      await b.page.click("Watch", { within: openDialog });
      await b.page.until(visibleText(`Watching ${A_NAME}.`), `"Watching ${A_NAME}."`, 60_000);
      assert.ok(names.asked.slice(asked).includes(RELAY_HOST), `B's engine did not look the relay up: it asked for ${names.asked.slice(asked).join(", ")}`);
      await risingOnStage();
    }),
  ));

test("B refuses A's relay: with UDP open, B watches over the direct path", async () =>
  reportingFailures(copies, () =>
    withRelayLog(async () => {
      assert.ok(link, "A made no invite");
      // B removes the relayed watch and adds A's invite again.
      const remove = await b.page.element("document.querySelector('[data-remove]')", "the watch's Remove button");
      await remove.click();
      await b.page.until(`!document.querySelector('[data-watch-id]')`, "no watch left");
      await pasteInvite(b, link, A_NAME);
      await b.page.until(`(${openDialog})?.textContent.includes(${JSON.stringify(`Custom relay: ${RELAY_HOST}`)})`, `"Custom relay: ${RELAY_HOST}"`);
      // The page keeps "Watch" disabled until the relay is agreed to, so it offers no way to watch without
      // it: the refusal goes to the engine as the page's own bridge call, a confirmation without consent.
      assert.equal(await b.page.run<boolean>(`return ${watchButton}?.disabled;`), true, `"Watch" with "Use this relay" off`);
      const confirmed = await b.page.invoke("node_command", { cmd: { type: "confirmWatch", watchId: "w1", customRelayConsent: null } });
      assert.equal(confirmed.ok, true, `confirmWatch without consent: ${JSON.stringify(confirmed.value)}`);
      await b.page.until(visibleText(`Watching ${A_NAME}.`), `"Watching ${A_NAME}."`, 60_000);
      await a.page.until(`${viewerPath(B_NAME)} === "Direct"`, `${B_NAME} "Direct" in A's Viewers card`);
      await risingOnStage();
    }),
  ));
