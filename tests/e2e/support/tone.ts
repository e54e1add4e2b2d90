// What a recording holds: sox turns the WAV's first channel (from 0.5 s on) into raw floats, and the tone's
// frequency is where a Goertzel sweep over the whole stretch peaks (1 Hz steps, then 0.02 Hz steps around
// the best); its level is the median RMS (dBFS) of the 50 ms windows that sound (above -40 dBFS), so that
// a gap the player concealed does not count as the tone's level.
import { readFileSync, rmSync } from "node:fs";
import { run } from "./processes";

export interface Tone {
  frequency: number;
  levelDb: number | null;
  seconds: number;
}

async function samples(wav: string): Promise<Float32Array> {
  const raw = `${wav}.f32`;
  const ran = await run("sox", [wav, "-t", "f32", "-c", "1", raw, "remix", "1", "trim", "0.5"]);
  if (ran.code !== 0) throw new Error(`sox could not read ${wav}: ${ran.stderr}`);
  const bytes = readFileSync(raw);
  rmSync(raw, { force: true });
  return new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
}

function power(data: Float32Array, rate: number, frequency: number): number {
  const k = 2 * Math.cos((2 * Math.PI * frequency) / rate);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < data.length; i++) {
    const s0 = data[i]! + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

export async function measureTone(wav: string, around: number, rate = 48_000): Promise<Tone> {
  const data = await samples(wav);
  let best = around;
  let bestPower = -1;
  for (let f = around * 0.8; f <= around * 1.2; f += 1) {
    const p = power(data, rate, f);
    if (p > bestPower) [best, bestPower] = [f, p];
  }
  const coarse = best;
  for (let f = coarse - 1.5; f <= coarse + 1.5; f += 0.02) {
    const p = power(data, rate, f);
    if (p > bestPower) [best, bestPower] = [f, p];
  }
  const window = rate / 20;
  const levels: number[] = [];
  for (let at = 0; at + window <= data.length; at += window) {
    let energy = 0;
    for (let i = at; i < at + window; i++) energy += data[i]! * data[i]!;
    const level = 10 * Math.log10(energy / window + 1e-20);
    if (level > -40) levels.push(level);
  }
  levels.sort((a, b) => a - b);
  return { frequency: best, levelDb: levels.length ? levels[Math.floor(levels.length / 2)]! : null, seconds: data.length / rate };
}
