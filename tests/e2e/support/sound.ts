// A copy's sound server: PulseAudio with no default script, one socket in the copy's folder and one null
// sink "qm_null" (48 kHz float stereo, the default sink), started in the copy's namespace. A parec on the
// sink's monitor keeps the sink's clock running while nothing else records. `record` writes the monitor to
// a WAV file until stopped.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { type Child, run, startInside } from "./processes";
import { waitFor } from "./wait";

export const SINK = "qm_null";

export interface SoundServer {
  address: string; // for PULSE_SERVER
  env: NodeJS.ProcessEnv; // a client's environment for this server
  children: Child[];
}

export async function startSoundServer(ns: string | null, folder: string, env: NodeJS.ProcessEnv): Promise<SoundServer> {
  const runtime = join(folder, "pulse");
  mkdirSync(join(runtime, "state"), { recursive: true, mode: 0o700 });
  const socket = join(runtime, "native");
  const serverEnv = { ...env, PULSE_RUNTIME_PATH: runtime, PULSE_STATE_PATH: join(runtime, "state") };
  const daemon = startInside(
    ns,
    "pulseaudio",
    "pulseaudio",
    [
      "-n",
      "--daemonize=no",
      "--use-pid-file=no",
      "--exit-idle-time=-1",
      "--realtime=no",
      "--high-priority=no",
      "--disallow-exit",
      "--log-target=stderr",
      `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      `--load=module-null-sink sink_name=${SINK} format=float32le rate=48000 channels=2`,
    ],
    { env: serverEnv },
  );
  const address = `unix:${socket}`;
  const clientEnv = { ...env, PULSE_SERVER: address };
  await waitFor(async () => daemon.running && (await run("pactl", ["info"], { env: clientEnv })).code === 0, {
    limitMs: 10_000,
    what: "pulseaudio to answer",
    shown: () => daemon.output(),
  });
  await run("pactl", ["set-default-sink", SINK], { env: clientEnv });
  const pacer = startInside(ns, "parec pacer", "parec", ["--latency-msec=10", "-d", `${SINK}.monitor`, "--raw"], { env: clientEnv, stdout: "ignore" });
  return { address, env: clientEnv, children: [pacer, daemon] };
}

// parec of the null sink's monitor into `file` (float WAV, 48 kHz stereo) until the child is stopped.
export function record(server: SoundServer, file: string): Child {
  return startInside(
    null,
    `parec ${file}`,
    "parec",
    [`--device=${SINK}.monitor`, "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=10", "--file-format=wav", file],
    { env: server.env },
  );
}

// The streams that play on the server, as pactl lists them (for a failure's report).
export async function describeSound(server: SoundServer): Promise<string> {
  const inputs = await run("pactl", ["list", "short", "sink-inputs"], { env: server.env });
  const outputs = await run("pactl", ["list", "short", "source-outputs"], { env: server.env });
  return `sink inputs: ${inputs.stdout.trim() || "none"}; source outputs: ${outputs.stdout.trim() || "none"}`;
}
