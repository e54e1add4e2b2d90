// One copy of the shipped program as a user has it: the executable copied into a folder of its own (so that
// "Quillmere-data" beside it is its data folder), its own HOME and XDG folders, desktop (Xvfb with openbox),
// sound server (PulseAudio with a null sink) and network namespace on the suite's bridge. With `driven` (the
// default) WebKitWebDriver runs in the namespace on the copy's bridge address and starts the program as
// `quillmere --automation`, and `page` drives the program's own page through it; otherwise `launch` starts
// the program itself, as a user's second start would.
//
// Guarantees: `stop` ends the session, then every process left in the copy's namespace (all of them the
// suite's), then the desktop and the sound server, and removes the copy's folder unless asked to keep it;
// `report` gives the program's standard error (the driver's output holds it) and its servers' logs.
import { copyFileSync, constants, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { type Desktop, describeWindows, startDesktop } from "./desktop";
import { forgetNamespace, pointNamespaceAt } from "./dns";
import { type Host, type Net } from "./net";
import { Page } from "./page";
import { type Child, alive, descendantsOf, run, startInside } from "./processes";
import { type SoundServer, describeSound, startSoundServer } from "./sound";
import { webRequire } from "./paths";
import { waitFor } from "./wait";

type WebDriver = import("selenium-webdriver").WebDriver;

export const DRIVER_PORT = 4444;

export interface CopyOptions {
  // Another copy's folder and executable: the same home and the same executable folder (one data folder).
  sharing?: Copy;
  // The copy's resolv.conf names this server (default 127.0.0.1, where nothing answers), each question
  // given up after `nameTimeoutS` (default 1).
  nameServer?: string;
  nameTimeoutS?: number;
  driven?: boolean;
  // A namespace made elsewhere (a PC behind a NAT, say) in place of a new one on the bridge.
  host?: Host;
}

export class Copy {
  readonly label: string;
  readonly host: Host;
  readonly folder: string;
  readonly exe: string;
  readonly env: NodeJS.ProcessEnv;
  readonly desktop: Desktop;
  readonly sound: SoundServer;
  private net: Net;
  private owned: boolean;
  private children: Child[] = [];
  private driverChild: Child | null = null;
  private driver: WebDriver | null = null;
  private pageHelper: Page | null = null;
  private stopped = false;

  private constructor(label: string, net: Net, host: Host, folder: string, exe: string, env: NodeJS.ProcessEnv, desktop: Desktop, sound: SoundServer, owned: boolean) {
    this.label = label;
    this.net = net;
    this.host = host;
    this.folder = folder;
    this.exe = exe;
    this.env = env;
    this.desktop = desktop;
    this.sound = sound;
    this.owned = owned;
  }

  static async start(label: string, net: Net, executable: string, options: CopyOptions = {}): Promise<Copy> {
    const owned = !options.sharing;
    const host = options.sharing?.host ?? options.host ?? (await net.addHost(label.toLowerCase()));
    if (owned) pointNamespaceAt(host.ns, options.nameServer ?? "127.0.0.1", options.nameTimeoutS);
    const folder = options.sharing?.folder ?? mkdtempSync(join(tmpdir(), `qm-e2e-${label.toLowerCase()}-`));
    const exe = options.sharing?.exe ?? join(folder, "app", "quillmere");
    if (owned) {
      for (const sub of ["app", "home", "run", "tmp"]) mkdirSync(join(folder, sub), { recursive: true, mode: 0o700 });
      copyFileSync(executable, exe, constants.COPYFILE_FICLONE);
    }
    const home = join(folder, "home");
    const base: NodeJS.ProcessEnv = {
      PATH: process.env.PATH,
      LANG: "C.UTF-8",
      HOME: home,
      USER: process.env.USER ?? "root",
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local", "share"),
      XDG_CACHE_HOME: join(home, ".cache"),
      XDG_STATE_HOME: join(home, ".local", "state"),
      XDG_RUNTIME_DIR: join(folder, "run"),
      TMPDIR: join(folder, "tmp"),
      GDK_BACKEND: "x11",
      NO_AT_BRIDGE: "1",
      SDL_AUDIODRIVER: "pulseaudio",
      SDL_VIDEODRIVER: "x11",
    };
    // A copy that shares another's home shares its desktop and sound server too: one user's session.
    const soundFolder = join(folder, `sound-${label.toLowerCase()}`);
    const [desktop, sound] = options.sharing
      ? [options.sharing.desktop, options.sharing.sound]
      : await Promise.all([startDesktop(host.ns, base), startSoundServer(host.ns, soundFolder, base)]);
    const env = { ...base, DISPLAY: desktop.display, PULSE_SERVER: sound.address };
    const copy = new Copy(label, net, host, folder, exe, env, desktop, sound, owned);
    if (options.driven ?? true) await copy.startSession();
    return copy;
  }

  // WebKitWebDriver in the namespace, then the session, which starts `quillmere --automation`.
  private async startSession(): Promise<void> {
    const { Builder } = webRequire("selenium-webdriver") as typeof import("selenium-webdriver");
    this.driverChild = startInside(this.host.ns, `${this.label}'s WebKitWebDriver and program`, "WebKitWebDriver", [`--port=${DRIVER_PORT}`, `--host=${this.host.address}`], { env: this.env });
    const server = `http://${this.host.address}:${DRIVER_PORT}`;
    await waitFor(async () => (await fetch(`${server}/status`)).ok, { limitMs: 15_000, what: `${this.label}'s WebKitWebDriver`, shown: () => this.driverChild!.output() });
    this.driver = await new Builder()
      .usingServer(server)
      .withCapabilities({ browserName: "quillmere", "webkitgtk:browserOptions": { binary: this.exe, args: ["--automation"] } })
      .build();
    this.pageHelper = new Page(this.driver, this.label);
  }

  get page(): Page {
    if (!this.pageHelper) throw new Error(`${this.label} is not driven`);
    return this.pageHelper;
  }

  // The program started by hand in the copy's namespace with the copy's environment (a user's start).
  launch(name: string, args: string[] = []): Child {
    const child = startInside(this.host.ns, name, this.exe, args, { env: this.env });
    this.children.push(child);
    return child;
  }

  // The ids of the running processes of this copy's executable.
  async programPids(): Promise<number[]> {
    const pids = await this.net.pidsIn(this.host);
    const found: number[] = [];
    for (const pid of pids) {
      const ran = await run("readlink", [`/proc/${pid}/exe`]);
      if (ran.stdout.trim() === this.exe) found.push(pid);
    }
    return found;
  }

  // Ends the program as a crash or a user's kill would (`signal` to its own processes), waits until they
  // have ended, and then ends the copy's driver, whose session went with the program: a later
  // `Copy.start(..., { sharing })` of this copy starts it again on the same folder, desktop and sound server.
  async killProgram(signal: NodeJS.Signals, limitMs = 15_000): Promise<void> {
    const pids = await this.programPids();
    if (pids.length === 0) throw new Error(`${this.label}'s program is not running`);
    for (const pid of pids) {
      try {
        process.kill(pid, signal);
      } catch {
        // already ended
      }
    }
    await waitFor(() => pids.every((pid) => !alive(pid)), { limitMs, what: `${this.label}'s program to end after ${signal}`, shown: () => `left: ${pids.filter(alive)}` });
    await this.endDriver();
  }

  // Ends the copy's driver once its program has ended by itself (a user's close) or was killed, so that a
  // later start of the same copy gets the driver's port; its output stays in the copy's report.
  async endDriver(): Promise<void> {
    this.driver = null;
    this.pageHelper = null;
    if (this.driverChild) await this.driverChild.stop();
  }

  async report(): Promise<string> {
    const parts = [`== ${this.label} (${this.host.ns}, ${this.host.address}, display ${this.desktop.display}, folder ${this.folder})`];
    if (this.driverChild) parts.push(`-- ${this.driverChild.name}:\n${this.driverChild.output()}`);
    for (const child of this.children) parts.push(`-- ${child.name} (${child.running ? "running" : JSON.stringify(child.exitStatus)}):\n${child.output()}`);
    if (this.owned) {
      for (const child of [...this.desktop.children, ...this.sound.children]) parts.push(`-- ${child.name}:\n${child.output()}`);
    }
    parts.push(await describeWindows(this.desktop.display).catch((error) => `windows: ${error}`));
    parts.push(await describeSound(this.sound).catch((error) => `sound: ${error}`));
    return parts.join("\n");
  }

  async stop(options: { keep?: boolean } = {}): Promise<void> {
    if (this.stopped) return;
    this.stopped = true;
    // Everything the session and the starts made, found while their parents still live: the program, its
    // web view's helpers (sandboxed, in namespaces of their own) and anything left in the copy's namespace.
    const servers = this.owned ? [...this.sound.children, ...this.desktop.children] : [];
    const roots = [this.driverChild, ...this.children].filter((child): child is Child => child !== null).map((child) => child.pid);
    const inside = this.owned ? await this.net.pidsIn(this.host) : [];
    const ours = [...new Set([...roots, ...descendantsOf(roots), ...inside, ...descendantsOf(inside)])].filter((pid) => !servers.some((child) => child.pid === pid));
    if (this.driver) await this.driver.quit().catch(() => undefined);
    this.driver = null;
    for (const child of this.children) await child.stop();
    if (this.driverChild) await this.driverChild.stop();
    for (const pid of ours.filter(alive)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already ended
      }
    }
    await waitFor(() => ours.every((pid) => !alive(pid)), { limitMs: 10_000, what: `${this.label}'s processes to end`, shown: () => `left: ${ours.filter(alive)}` }).catch((error) =>
      process.stderr.write(`${error}\n`),
    );
    if (!this.owned) return;
    try {
      for (const child of [...this.sound.children, ...[...this.desktop.children].reverse()]) await child.stop();
      if (!options.keep) rmSync(this.folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } finally {
      forgetNamespace(this.host.ns);
    }
  }
}

// Starts the copies in parallel; when one fails the others are stopped.
export async function startCopies(net: Net, executable: string, labels: string[], options: CopyOptions = {}): Promise<Copy[]> {
  const started = await Promise.allSettled(labels.map((label) => Copy.start(label, net, executable, options)));
  const failed = started.find((result) => result.status === "rejected");
  if (failed) {
    await Promise.all(started.map((result) => (result.status === "fulfilled" ? result.value.stop() : undefined)));
    throw (failed as PromiseRejectedResult).reason;
  }
  return started.map((result) => (result as PromiseFulfilledResult<Copy>).value);
}

// Starts the copies in parallel, each with options of its own; when one fails the others are stopped.
export async function startEach(net: Net, executable: string, copies: [label: string, options: CopyOptions][]): Promise<Copy[]> {
  const started = await Promise.allSettled(copies.map(([label, options]) => Copy.start(label, net, executable, options)));
  const failed = started.find((result) => result.status === "rejected");
  if (failed) {
    await Promise.all(started.map((result) => (result.status === "fulfilled" ? result.value.stop() : undefined)));
    throw (failed as PromiseRejectedResult).reason;
  }
  return started.map((result) => (result as PromiseFulfilledResult<Copy>).value);
}
