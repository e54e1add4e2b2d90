// A soak at 1080p60: A streams a 1920x1080 game at 60 fps to B for a while (10 minutes; QM_E2E_SOAK_SECONDS
// or --seconds sets it, --short makes it 20 s). Prints each program's resident memory (VmRSS) at the fifth
// of the run (minute 2 of 10) and at its end with their ratio, the frames A's Viewers card says B's link
// dropped, and each program's processor time (utime + stime) per second of stream.
//   node soak.mjs [--seconds N] [--short]
import { readFileSync } from "node:fs";
import { type Copy } from "../../tests/e2e/support/copy";
import { reportingFailures } from "../../tests/e2e/support/report";
import { hold, startPair } from "./pair";

function option(name: string): string | undefined {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : undefined;
}
const seconds = Number(option("--seconds") ?? process.env.QM_E2E_SOAK_SECONDS ?? (process.argv.includes("--short") ? 20 : 600));
const TICKS = 100; // the kernel's clock ticks a second (getconf CLK_TCK on Linux)

// The program's main process: the copy's executable that started first (the lowest id).
async function programPid(copy: Copy): Promise<number> {
  const pids = await copy.programPids();
  if (!pids.length) throw new Error(`${copy.label}'s program is not running`);
  return Math.min(...pids);
}

function rssKiB(pid: number): number {
  const found = /^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  if (!found) throw new Error(`no VmRSS for ${pid}`);
  return Number(found[1]);
}

function cpuSeconds(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime and stime, fields 14 and 15
}

const pair = await startPair({ width: 1920, height: 1080, rate: 60 });
try {
  await reportingFailures(
    () => [pair.a, pair.b],
    async () => {
      const copies = [pair.a, pair.b];
      const pids = await Promise.all(copies.map(programPid));
      const started = Date.now();
      const cpuFrom = pids.map(cpuSeconds);
      await hold((seconds * 1000) / 5);
      const early = pids.map(rssKiB);
      await hold(seconds * 1000 - (Date.now() - started));
      const late = pids.map(rssKiB);
      const cpuTo = pids.map(cpuSeconds);
      const streamed = (Date.now() - started) / 1000;
      const card = await pair.a.page.run<string>("return document.querySelector('section[aria-label=Viewers]')?.textContent ?? '';");
      const dropped = /(\d+) frames? dropped/.exec(card);
      for (const [i, copy] of copies.entries()) {
        const ratio = late[i]! / early[i]!;
        process.stdout.write(
          `soak ${copy.label}: VmRSS ${(early[i]! / 1024).toFixed(1)} MiB at ${(seconds / 5).toFixed(0)} s, ${(late[i]! / 1024).toFixed(1)} MiB at ${streamed.toFixed(0)} s, ratio ${ratio.toFixed(3)}` +
            ` (${Math.abs(ratio - 1) <= 0.05 ? "within" : "NOT within"} 5 %); processor ${((cpuTo[i]! - cpuFrom[i]!) / streamed).toFixed(3)} s a second of stream\n`,
        );
      }
      process.stdout.write(`soak: A's Viewers card says ${dropped ? `${dropped[1]} frames dropped` : `nothing of dropped frames (${JSON.stringify(card.slice(0, 300))})`} for ${pair.b.label}'s link over ${streamed.toFixed(0)} s at 1080p60\n`);
    },
  );
} finally {
  await pair.close();
}
