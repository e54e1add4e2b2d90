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

export interface Component {
  frequency: number; // the median of the half seconds' peaks near the asked frequency, where it sounds
  levelDb: number | null; // the median level (dBFS, as a sine's RMS) of the 50 ms windows in which it sounds
  sounding: number; // the share of the recording's 50 ms windows in which it sounds
}

// The level (dBFS, as a sine's RMS) of the strongest frequency within `within` (a fraction) of `around` in
// `data`, swept in `step` Hz, and that frequency.
function strongest(data: Float32Array, rate: number, around: number, within: number, step: number): { frequency: number; levelDb: number } {
  let best = around;
  let bestPower = -1;
  for (let f = around * (1 - within); f <= around * (1 + within); f += step) {
    const p = power(data, rate, f);
    if (p > bestPower) [best, bestPower] = [f, p];
  }
  const amplitude = (2 * Math.sqrt(Math.max(bestPower, 0))) / data.length;
  return { frequency: best, levelDb: 20 * Math.log10(amplitude / Math.SQRT2 + 1e-10) };
}

// One tone of several that sound at once (a mix), measured as `measureTone` measures a lone one: its level
// is the median of the 50 ms windows in which it sounds (above -40 dBFS), so that gaps the player concealed
// do not count, and its frequency the median peak of the half seconds in which it sounds. Tones further away
// than the sweep (`within`, a fraction of `around`) barely leak into it.
export async function measureComponent(wav: string, around: number, within = 0.1, rate = 48_000): Promise<Component> {
  const data = await samples(wav);
  const levels: number[] = [];
  let windows = 0;
  for (let at = 0; at + rate / 20 <= data.length; at += rate / 20) {
    windows++;
    const { levelDb } = strongest(data.subarray(at, at + rate / 20), rate, around, within, 4);
    if (levelDb > -40) levels.push(levelDb);
  }
  const peaks: number[] = [];
  for (let at = 0; at + rate / 2 <= data.length; at += rate / 2) {
    const found = strongest(data.subarray(at, at + rate / 2), rate, around, within, 0.5);
    if (found.levelDb > -40) peaks.push(found.frequency);
  }
  return {
    frequency: peaks.length ? median(peaks) : -1,
    levelDb: levels.length ? median(levels) : null,
    sounding: windows ? levels.length / windows : 0,
  };
}
