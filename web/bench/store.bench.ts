// The stream-side store on a maximal hostile "viewers" and "sources" payload, against JSON.parse of the same
// payload (what receiving it costs anyway): goal at most 2×. Pairs are timed in one run; medians of 31.
import { performance } from "node:perf_hooks";
import { initialStreamState, streamReducer } from "../src/state/stream";

const hex = (n: number) => n.toString(16).padStart(64, "0");
const long = "\u202eX\u0301".repeat(2000);
const viewers = Array.from({ length: 2000 }, (_, i) => ({
  id: i % 2 === 0 ? hex(i % 40) : hex(i),
  name: long,
  fingerprint: long,
  state: i % 3 === 0 ? "pending" : "watching",
  inviteUses: { used: i, limit: i },
  quality: "good",
  path: { type: "via", parentId: hex(i), parentName: long },
  watchingSinceMs: i,
  rttMs: i,
  framesDropped: i,
  mixedScriptName: true,
  joinedVia: "discord",
}));
const sources = Array.from({ length: 2000 }, (_, i) => ({ id: `${"s".repeat(200)}${i}`, name: long, kind: "window" }));
const payloads = [JSON.stringify({ type: "viewers", viewers }), JSON.stringify({ type: "sources", sources })];

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

for (const text of payloads) {
  const parse: number[] = [];
  const store: number[] = [];
  for (let i = 0; i < 31; i++) {
    let t = performance.now();
    const event = JSON.parse(text);
    parse.push(performance.now() - t);
    t = performance.now();
    streamReducer(initialStreamState(), { type: "event", event, at: 0 });
    store.push(performance.now() - t);
  }
  const type = JSON.parse(text).type;
  console.log(
    `${type}: ${(text.length / 1e6).toFixed(1)} MB, JSON.parse ${median(parse).toFixed(2)} ms, store ${median(store).toFixed(3)} ms, ratio ${(median(store) / median(parse)).toFixed(3)} (goal ≤ 2)`,
  );
}
