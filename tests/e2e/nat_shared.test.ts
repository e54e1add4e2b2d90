// Two friends behind one home router watch A at once: B and C sit on one LAN behind a NAT whose one public
// address is all A sees of them (masquerade to the suite's bridge, nothing let in unasked). Both paste A's
// invite and confirm; both stages show A's game with its counter rising, and A's Viewers card lists both.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { type Copy, startEach } from "./support/copy";
import { geometry } from "./support/desktop";
import { Game } from "./support/game";
import { confirmWatch, copyInvite, goLive, moveMainWindow, pasteInvite, stageWindow, viewerPath } from "./support/flows";
import { Nat } from "./support/nat";
import { Net } from "./support/net";
import { executable } from "./support/paths";
import { reportingFailures } from "./support/report";
import { grab, readCounter, readCounters } from "./support/screen";

const A_NAME = "Ann";
const B_NAME = "Bo";
const C_NAME = "Cy";

let net: Net;
let nat: Nat;
let a: Copy;
let b: Copy;
let c: Copy;
let game: Game;

before(async () => {
  net = await Net.create();
  nat = await Nat.create(net, "home");
  const [behindB, behindC] = [await nat.addHost("b"), await nat.addHost("c")];
  [a, b, c] = (await startEach(net, executable(), [
    ["A", {}],
    ["B", { host: behindB }],
    ["C", { host: behindC }],
  ])) as [Copy, Copy, Copy];
  game = await reportingFailures(() => [a, b, c], () => Game.start(a));
});

after(async () => {
  try {
    await game?.stop();
    await Promise.all([a?.stop(), b?.stop(), c?.stop()]);
  } finally {
    await nat?.destroy();
    await net?.destroy();
  }
});

// The counters read from a viewer's stage over a few seconds, which must rise.
async function risingOnStage(viewer: Copy): Promise<number[]> {
  const stage = await stageWindow(viewer, A_NAME, 20_000);
  const drawnBefore = readCounter(await grab(a.desktop.display, game.at));
  const seen = await readCounters(viewer.desktop.display, await geometry(viewer.desktop.display, stage), { forMs: 25_000, enough: 8 });
  const drawnAfter = readCounter(await grab(a.desktop.display, game.at));
  const numbers = seen.readings.map((reading) => reading.number);
  const drawn = `A drew ${drawnBefore} to ${drawnAfter} meanwhile`;
  process.stderr.write(`${viewer.label}'s stage showed ${numbers.join(" ")} (${seen.grabs} pictures, ${seen.unreadable} unreadable); ${drawn}\n`);
  assert.ok(numbers.length >= 3, `${viewer.label}'s stage showed ${numbers.length} different counters in ${seen.grabs} pictures over 25 s; ${drawn}`);
  for (let i = 1; i < numbers.length; i++) assert.ok(numbers[i]! > numbers[i - 1]!, `${viewer.label}'s stage went from ${numbers[i - 1]} to ${numbers[i]}`);
  return numbers;
}

test("B and C behind one NAT address both watch A's game", async () =>
  reportingFailures(
    () => [a, b, c],
    async () => {
      try {
        await Promise.all([a.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000), c.page.enterName(C_NAME, 60_000)]);
        await Promise.all([moveMainWindow(a), moveMainWindow(b), moveMainWindow(c)]);
        await goLive(a);
        const link = await copyInvite(a);

        // Both paste the same invite and confirm, one right after the other: two watches from one address.
        await Promise.all([pasteInvite(b, link, A_NAME), pasteInvite(c, link, A_NAME)]);
        await Promise.all([confirmWatch(b, A_NAME, 60_000), confirmWatch(c, A_NAME, 60_000)]);

        // The router carries both watches as flows of its own public address: A answers B and C there.
        const flows = await nat.flows();
        for (const viewer of [b, c]) {
          const masqueraded = new RegExp(`udp .*src=${viewer.host.address} dst=${a.host.address} .*src=${a.host.address} dst=${nat.publicAddress} `);
          assert.ok(masqueraded.test(flows), `no flow of ${viewer.label} (${viewer.host.address}) to A answered at ${nat.publicAddress}:\n${flows}`);
        }

        // A's Viewers card lists both, though both come from the router's one address, each on a direct path.
        await a.page.until(`${viewerPath(B_NAME)} === "Direct" && ${viewerPath(C_NAME)} === "Direct"`, `${B_NAME} and ${C_NAME} in the Viewers card, each "Direct"`);

        // Both stages show the game with its counter rising, at the same time.
        const [seenB, seenC] = await Promise.all([risingOnStage(b), risingOnStage(c)]);
        const overlapping = Math.min(seenB.at(-1)!, seenC.at(-1)!) > Math.max(seenB[0]!, seenC[0]!);
        assert.ok(overlapping, `B's and C's stages did not play at the same time: B ${seenB[0]}..${seenB.at(-1)}, C ${seenC[0]}..${seenC.at(-1)}`);
      } catch (error) {
        process.stderr.write(`the router's flows:\n${await nat.flows()}\n`);
        throw error;
      }
    },
  ));
