// Processes the suite starts: each one's output kept (its last 400 lines) for the failure report, its end
// awaited, and its stop by its own id only. `inside` runs a program in a network namespace through
// `ip netns exec`, which replaces itself with the program, so the id is the program's own.
import { type ChildProcess, type StdioOptions, execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmdirSync, writeFileSync } from "node:fs";

export interface Ended {
  code: number | null;
  signal: NodeJS.Signals | null;
}

export class Child {
  readonly name: string;
  readonly process: ChildProcess;
  readonly ended: Promise<Ended>;
  private lines: string[] = [];
  private exit: Ended | null = null;

  constructor(name: string, process: ChildProcess) {
    this.name = name;
    this.process = process;
    this.ended = new Promise((resolve) => {
      process.on("error", (error) => {
        this.note(`(could not start: ${error.message})`);
        this.exit = { code: -1, signal: null };
        resolve(this.exit);
      });
      process.on("exit", (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
    for (const stream of [process.stdout, process.stderr]) {
      let partial = "";
      stream?.on("data", (chunk: Buffer) => {
        const text = partial + chunk.toString();
        const parts = text.split("\n");
        partial = parts.pop() ?? "";
        for (const line of parts) this.note(line);
      });
    }
  }

  get pid(): number {
    return this.process.pid ?? 0;
  }
  get running(): boolean {
    return this.exit === null;
  }
  get exitStatus(): Ended | null {
    return this.exit;
  }

  note(line: string): void {
    this.lines.push(line);
    if (this.lines.length > 400) this.lines.shift();
  }
  output(): string {
    return this.lines.join("\n");
  }
  // Whether a line of its output so far matches.
  said(pattern: RegExp): boolean {
    return this.lines.some((line) => pattern.test(line));
  }

  // SIGTERM, then SIGKILL after `graceMs`; resolves once it has ended.
  async stop(graceMs = 3000): Promise<Ended> {
    if (this.exit) return this.exit;
    this.process.kill("SIGTERM");
    const timer = setTimeout(() => this.process.kill("SIGKILL"), graceMs);
    const ended = await this.ended;
    clearTimeout(timer);
    return ended;
  }
}

export interface StartOptions {
  env?: NodeJS.ProcessEnv;
  cwd?: string;
  // Extra descriptors after the standard three ("pipe" for each).
  extraPipes?: number;
  stdin?: "ignore" | "pipe";
  stdout?: "ignore" | "pipe";
}

export function start(name: string, command: string, args: string[], options: StartOptions = {}): Child {
  const stdio: StdioOptions = [options.stdin ?? "ignore", options.stdout ?? "pipe", "pipe", ...Array(options.extraPipes ?? 0).fill("pipe")];
  return new Child(name, spawn(command, args, { env: options.env ?? process.env, cwd: options.cwd, stdio }));
}

// The program in the named network namespace (null: this process's own).
export function startInside(ns: string | null, name: string, command: string, args: string[], options: StartOptions = {}): Child {
  if (ns === null) return start(name, command, args, options);
  return start(name, "ip", ["netns", "exec", ns, command, ...args], options);
}

export interface Ran {
  code: number;
  stdout: string;
  stderr: string;
}

// Runs a program to its end (at most `limitMs`) and gives its exit code and output; never rejects.
export function run(command: string, args: string[], options: { env?: NodeJS.ProcessEnv; limitMs?: number; input?: string } = {}): Promise<Ran> {
  return new Promise((resolve) => {
    const child = execFile(
      command,
      args,
      { env: options.env ?? process.env, timeout: options.limitMs ?? 30_000, maxBuffer: 64 * 1024 * 1024, encoding: "buffer" },
      (error, stdout, stderr) => {
        const code = error ? (typeof (error as { code?: unknown }).code === "number" ? ((error as { code: number }).code) : -1) : 0;
        resolve({ code, stdout: stdout.toString(), stderr: stderr.toString() });
      },
    );
    if (options.input !== undefined) child.stdin?.end(options.input);
  });
}

// The same, returning the raw standard output.
export function runBytes(command: string, args: string[], options: { env?: NodeJS.ProcessEnv; limitMs?: number } = {}): Promise<{ code: number; stdout: Buffer; stderr: string }> {
  return new Promise((resolve) => {
    execFile(
      command,
      args,
      { env: options.env ?? process.env, timeout: options.limitMs ?? 30_000, maxBuffer: 256 * 1024 * 1024, encoding: "buffer" },
      (error, stdout, stderr) => {
        const code = error ? (typeof (error as { code?: unknown }).code === "number" ? ((error as { code: number }).code) : -1) : 0;
        resolve({ code, stdout, stderr: stderr.toString() });
      },
    );
  });
}

export async function runOrThrow(command: string, args: string[], options: { env?: NodeJS.ProcessEnv; limitMs?: number; input?: string } = {}): Promise<string> {
  const ran = await run(command, args, options);
  if (ran.code !== 0) throw new Error(`${command} ${args.join(" ")} ended ${ran.code}: ${ran.stderr.trim() || ran.stdout.trim()}`);
  return ran.stdout;
}

export function hasProgram(name: string): Promise<boolean> {
  return run("sh", ["-c", `command -v ${name}`]).then((ran) => ran.code === 0);
}

// The ids of every living descendant of the given processes (from /proc), found before any of them is
// ended: the web view's sandboxed helpers live in namespaces of their own, so only their ancestry names them.
export function descendantsOf(roots: number[]): number[] {
  const children = new Map<number, number[]>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const list = children.get(parent) ?? [];
      list.push(Number(entry));
      children.set(parent, list);
    } catch {
      // ended meanwhile
    }
  }
  const found: number[] = [];
  const queue = [...roots];
  while (queue.length) {
    const pid = queue.shift()!;
    for (const child of children.get(pid) ?? []) {
      found.push(child);
      queue.push(child);
    }
  }
  return found;
}

// Whether the process still runs (a zombie, ended but not yet reaped, does not).
export function alive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch {
    return false;
  }
}

// The thread ids of a process whose name (its `comm`, which a thread inherits from the one that started it)
// is `name`.
export function threadsNamed(pid: number, name: string): number[] {
  const found: number[] = [];
  let tasks: string[] = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return found;
  }
  for (const task of tasks) {
    try {
      if (readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim() === name) found.push(Number(task));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// A limit on new threads, as a system's task limit sets one, for a few threads only: they are moved into a
// pids cgroup of their own that holds no more tasks than they are, so every thread they start is refused
// (EAGAIN) while every other thread of their process starts as before. `refused` counts the refusals (the
// cgroup's "max" events); `release` moves whatever is left back and removes the cgroup.
export class ThreadLimit {
  private static readonly root = "/sys/fs/cgroup/pids";
  private readonly folder: string;

  private constructor(folder: string) {
    this.folder = folder;
  }

  static on(threads: number[], name: string): ThreadLimit {
    const folder = `${ThreadLimit.root}/${name}-${process.pid}`;
    mkdirSync(folder);
    const limit = new ThreadLimit(folder);
    try {
      writeFileSync(`${folder}/pids.max`, String(threads.length));
      for (const thread of threads) writeFileSync(`${folder}/tasks`, String(thread));
    } catch (error) {
      limit.release();
      throw error;
    }
    return limit;
  }

  refused(): number {
    const events = readFileSync(`${this.folder}/pids.events`, "utf8");
    return Number(/^max (\d+)/m.exec(events)?.[1] ?? 0);
  }

  release(): void {
    if (!existsSync(this.folder)) return;
    const left = readFileSync(`${this.folder}/tasks`, "utf8").split("\n").filter((line) => line.trim() !== "");
    for (const thread of left) {
      try {
        writeFileSync(`${ThreadLimit.root}/tasks`, thread);
      } catch {
        // ended meanwhile
      }
    }
    rmdirSync(this.folder);
  }
}
