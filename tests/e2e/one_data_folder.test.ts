// Two starts of one copy (one home, one executable folder, so one data folder): only one of them ever runs
// an engine. Started at the same moment, one becomes the running copy and the other hands its launch to it
// and ends 0; started at the moment the running copy closes, the new start either hands its launch over or
// (the running copy answering "exiting", or gone) takes the data folder's lock once it is free and runs. An engine shows as the UDP sockets of its endpoint (ss in the copy's namespace).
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
  try {
    await copy?.stop();
  } finally {
    await net?.destroy();
  }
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

test("a start at the moment the running copy closes: handed over, or run once the running copy has ended", async () =>
  reportingFailures(
    () => [copy],
    async () => {
      const first = copy.launch("the running copy");
      const starts = [first];
      try {
        await waitFor(async () => (await engines()).has(first.pid), { limitMs: 30_000, what: "the running copy's engine", shown: () => first.output() });
        // The exit request and the new start together: the running copy takes the launch while it still
        // runs, answers "exiting" (the new start then waits for the lock) or has ended already.
        first.process.kill("SIGTERM");
        const second = copy.launch("the new start");
        starts.push(second);
        await neverTwo(
          starts,
          async () => !first.running && (!second.running || (await engines()).has(second.pid)),
          "the running copy to end, and the new start to end or run its engine",
          40_000,
        );
        assert.deepEqual(first.exitStatus, { code: 0, signal: null }, `the running copy ended ${JSON.stringify(first.exitStatus)}`);
        if (second.running) {
          process.stderr.write("the new start runs: the running copy had ended, or it answered exiting and the new start waited for the lock\n");
        } else {
          assert.deepEqual(second.exitStatus, { code: 0, signal: null }, `the new start ended ${JSON.stringify(second.exitStatus)}`);
          process.stderr.write("the new start handed its launch to the running copy before it closed\n");
        }
      } finally {
        await endAll(starts);
      }
    },
  ));
