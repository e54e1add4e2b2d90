// What a recording holds: sox turns the WAV's first channel (from 0.5 s on) into raw floats. The tone's
// frequency is where a Goertzel sweep peaks (1 Hz steps, then 0.02 Hz around the best), over the whole
// stretch and in each half second that sounds; `frequency` is the median of the half seconds, so that a
// moment the player plays faster to catch up after a stall (its delay is steered by resampling) is seen in
// `spread` but does not move the figure. Its level is the median RMS (dBFS) of the 50 ms windows that sound
// (above -40 dBFS), so that a gap the player concealed does not count as the tone's level.
import { readFileSync, rmSync } from "node:fs";
import { run } from "./processes";

export interface Tone {
  frequency: number; // the median of the half seconds' peaks
  whole: number; // the whole stretch's peak
  spread: [number, number]; // the lowest and highest half second's peak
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

function peak(data: Float32Array, rate: number, around: number): number {
  let best = around;
  let bestPower = -1;
  for (let f = around * 0.9; f <= around * 1.1; f += 1) {
    const p = power(data, rate, f);
    if (p > bestPower) [best, bestPower] = [f, p];
  }
  const coarse = best;
  for (let f = coarse - 1.5; f <= coarse + 1.5; f += 0.02) {
    const p = power(data, rate, f);
    if (p > bestPower) [best, bestPower] = [f, p];
  }
  return best;
}

function rmsDb(data: Float32Array): number {
  let energy = 0;
  for (let i = 0; i < data.length; i++) energy += data[i]! * data[i]!;
  return 10 * Math.log10(energy / data.length + 1e-20);
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

export async function measureTone(wav: string, around: number, rate = 48_000): Promise<Tone> {
  const data = await samples(wav);
  const halves: number[] = [];
  for (let at = 0; at + rate / 2 <= data.length; at += rate / 2) {
    const part = data.subarray(at, at + rate / 2);
    if (rmsDb(part) > -40) halves.push(peak(part, rate, around));
  }
  const levels: number[] = [];
  for (let at = 0; at + rate / 20 <= data.length; at += rate / 20) {
    const level = rmsDb(data.subarray(at, at + rate / 20));
    if (level > -40) levels.push(level);
  }
  return {
    frequency: halves.length ? median(halves) : -1,
    whole: peak(data, rate, around),
    spread: halves.length ? [Math.min(...halves), Math.max(...halves)] : [-1, -1],
    levelDb: levels.length ? median(levels) : null,
    seconds: data.length / rate,
  };
}
