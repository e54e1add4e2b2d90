// Two starts of one copy (one home, one executable folder, so one data folder): only one of them ever runs
// an engine. Started at the same moment, one becomes the running copy and the other hands its launch to it
// and ends 0; started while the running copy is closing, the new start waits for the data folder's lock and
// then runs. An engine shows as the UDP sockets of its endpoint (ss in the copy's namespace).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Copy } from "./support/copy";
import { describeWindows, windowsNamed } from "./support/desktop";
import { Net } from "./support/net";
import { executable } from "./support/paths";
import { type Child, run } from "./support/processes";
import { reportingFailures } from "./support/report";
import { waitFor } from "./support/wait";

let net: Net;
let copy: Copy;

before(async () => {
  net = await Net.create();
  copy = await Copy.start("D", net, executable(), { driven: false });
});

after(async () => {
  await copy?.stop();
  await net?.destroy();
});

// The ids of the processes that hold UDP sockets in the copy's namespace.
async function engines(): Promise<Set<number>> {
  const ran = await run("ip", ["netns", "exec", copy.host.ns, "ss", "-H", "-u", "-a", "-n", "-p"]);
  return new Set([...ran.stdout.matchAll(/pid=(\d+)/g)].map((match) => Number(match[1])));
}

// Samples the engines until `done` holds, failing at once when two of the given starts run one together.
async function neverTwo(starts: Child[], done: () => Promise<boolean>, what: string, limitMs: number): Promise<void> {
  let both: Child[] = [];
  await waitFor(
    async () => {
      const running = await engines();
      both = starts.filter((start) => running.has(start.pid));
      return both.length > 1 || (await done());
    },
    { limitMs, what, everyMs: 50, shown: async () => `engines ${[...(await engines())]}; ${starts.map((s) => `${s.name} ${s.running ? "running" : JSON.stringify(s.exitStatus)}`).join(", ")}` },
  );
  assert.ok(both.length < 2, `two engines on one data folder: ${both.map((start) => start.name).join(" and ")} both hold UDP sockets`);
}

async function endAll(starts: Child[]): Promise<void> {
  for (const start of starts) await start.stop(10_000);
}

test("two starts at the same moment: one runs, the other hands its launch over and ends 0", async () =>
  reportingFailures(
    () => [copy],
    async () => {
      const starts = [copy.launch("the first start"), copy.launch("the second start")];
      try {
        await neverTwo(starts, async () => starts.some((start) => !start.running), "one of the two starts to end", 30_000);
        const ended = starts.find((start) => !start.running)!;
        const running = starts.find((start) => start !== ended)!;
        assert.deepEqual(ended.exitStatus, { code: 0, signal: null }, `${ended.name} ended ${JSON.stringify(ended.exitStatus)}`);
        await neverTwo(starts, async () => (await engines()).has(running.pid), `${running.name}'s engine`, 30_000);
        assert.ok(running.running, `${running.name} ended ${JSON.stringify(running.exitStatus)}`);
        const windows = await windowsNamed(copy.desktop.display, "^Quillmere$");
        assert.equal(windows.length, 1, await describeWindows(copy.desktop.display));
      } finally {
        await endAll(starts);
      }
    },
  ));

test("a start while the running copy closes waits for the data folder and then runs", async () =>
  reportingFailures(
    () => [copy],
    async () => {
      const first = copy.launch("the running copy");
      const starts = [first];
      try {
        await waitFor(async () => (await engines()).has(first.pid), { limitMs: 30_000, what: "the running copy's engine", shown: () => first.output() });
        await waitFor(async () => (await windowsNamed(copy.desktop.display, "^Quillmere$")).length === 1, {
          limitMs: 15_000,
          what: "the running copy's window",
          shown: () => describeWindows(copy.desktop.display),
        });
        // Closing hides the window at once; from then on the running copy answers "exiting".
        first.process.kill("SIGTERM");
        await waitFor(async () => (await windowsNamed(copy.desktop.display, "^Quillmere$")).length === 0, {
          limitMs: 10_000,
          what: "the running copy's window to close",
          shown: () => describeWindows(copy.desktop.display),
        });
        const second = copy.launch("the new start");
        starts.push(second);
        assert.ok(first.running, "the running copy had ended before the new start began: nothing was closing");
        await neverTwo(starts, async () => !first.running && (await engines()).has(second.pid), "the running copy to end and the new start's engine", 40_000);
        assert.deepEqual(first.exitStatus, { code: 0, signal: null }, `the running copy ended ${JSON.stringify(first.exitStatus)}`);
        assert.ok(second.running, `the new start ended ${JSON.stringify(second.exitStatus)}`);
      } finally {
        await endAll(starts);
      }
    },
  ));
