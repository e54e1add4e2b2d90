// Glass to glass: the delay from A's game drawing a frame to B's stage showing it, at 720p60 and 1080p60.
// Both screens are grabbed at once (x11grab at 60 pictures a second, each picture stamped with the machine's
// wall clock); a frame's delay is the first time B's stage showed its number less the first time A's window
// did. Prints p50 and p95 beside one frame interval and the encoder's own time.
//   node glass_to_glass.mjs [--seconds N] [--short] [--sizes 720,1080] [--encode-bench PATH]
import { counterBand, watchCounterBand, type Sighting } from "../../tests/e2e/support/screen";
import { run } from "../../tests/e2e/support/processes";
import { reportingFailures } from "../../tests/e2e/support/report";
import { hold, percentile, startPair } from "./pair";

const RATE = 60;
const SIZES: Record<string, { width: number; height: number }> = { "720": { width: 1280, height: 720 }, "1080": { width: 1920, height: 1080 } };

function option(name: string): string | undefined {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : undefined;
}
const short = process.argv.includes("--short");
const seconds = Number(option("--seconds") ?? (short ? 5 : 30));
const sizes = (option("--sizes") ?? (short ? "720" : "720,1080")).split(",");
const encodeBench = option("--encode-bench");

function delays(atA: Sighting[], atB: Sighting[]): number[] {
  const drawn = new Map(atA.map((s) => [s.number, s.atUs]));
  const out: number[] = [];
  for (const s of atB) {
    const from = drawn.get(s.number);
    if (from !== undefined) out.push((s.atUs - from) / 1000);
  }
  return out.sort((x, y) => x - y);
}

// The encoder's time per frame at this size from the project's media benchmark (the running program does
// not report its encode time to the page, its events or its log).
async function encodeTime(width: number, height: number): Promise<string> {
  if (!encodeBench) return "encode time: not measured (give --encode-bench build/bench/bench/media/encode/qm_media_encode_bench)";
  const ran = await run(encodeBench, [`--benchmark_filter=BM_EncodeThread/${width}/${height}`, "--benchmark_format=json"], { limitMs: 240_000 });
  if (ran.code !== 0) throw new Error(`${encodeBench} ended ${ran.code}: ${ran.stderr.slice(-1000)}`);
  const [first] = JSON.parse(ran.stdout).benchmarks as { name: string; fps?: number; p99_ms?: number; error_message?: string }[];
  if (!first || !first.fps || first.p99_ms === undefined) throw new Error(`${encodeBench} gave no figures for BM_EncodeThread/${width}/${height}: ${JSON.stringify(first)}`);
  return `encode time ${(1000 / first.fps).toFixed(1)} ms a frame on average, p99 ${first.p99_ms.toFixed(1)} ms (${first.name} of bench/media, one picture at a time; the running program reports no encode time)`;
}

for (const size of sizes) {
  const shape = SIZES[size];
  if (!shape) throw new Error(`no size ${size} (720 or 1080)`);
  const pair = await startPair({ ...shape, rate: RATE });
  try {
    await reportingFailures(
      () => [pair.a, pair.b],
      async () => {
        const atA = watchCounterBand(pair.a.desktop.display, counterBand(pair.game.at), RATE);
        const atB = watchCounterBand(pair.b.desktop.display, counterBand(pair.stage), RATE);
        await hold(seconds * 1000);
        const [fromA, fromB] = await Promise.all([atA.stop(), atB.stop()]);
        const found = delays(fromA.sightings, fromB.sightings);
        if (found.length < 10) throw new Error(`only ${found.length} frames seen on both screens (A ${fromA.sightings.length} numbers in ${fromA.grabs} grabs, B ${fromB.sightings.length} in ${fromB.grabs})`);
        const encode = await encodeTime(shape.width, shape.height);
        process.stdout.write(
          `glass to glass ${size}p${RATE} (game ${shape.width}x${shape.height}, B's stage ${pair.stage.width}x${pair.stage.height}, presenter in its default mode): ` +
            `p50 ${percentile(found, 50).toFixed(1)} ms, p95 ${percentile(found, 95).toFixed(1)} ms over ${found.length} frames in ${seconds} s ` +
            `(A showed ${fromA.sightings.length} numbers in ${fromA.grabs} grabs, ${fromA.unreadable} unreadable; B ${fromB.sightings.length} in ${fromB.grabs}, ${fromB.unreadable} unreadable); ` +
            `one frame interval ${(1000 / RATE).toFixed(1)} ms; ${encode}\n`,
        );
      },
    );
  } finally {
    await pair.close();
  }
}
