// A scripted stand-in for the shell's injected object: each command answers, rejects with any value, stays
// silent, answers after a delay or once a promise settles; events are pushed by the test; every call is logged. It can also fail or
// delay subscriptions, deliver to handlers after they were unlistened, and refuse window operations.
import type { InjectedBridge } from "../../src/contract/bridge";

export type Outcome =
  | { kind: "answer"; value: unknown }
  | { kind: "reject"; value: unknown }
  | { kind: "silence" }
  | { kind: "delay"; ms: number; then: Outcome }
  | { kind: "after"; ready: Promise<unknown>; then: Outcome };

export const answer = (value: unknown): Outcome => ({ kind: "answer", value });
export const reject = (value: unknown): Outcome => ({ kind: "reject", value });
export const silence = (): Outcome => ({ kind: "silence" });
export const delay = (ms: number, then: Outcome): Outcome => ({ kind: "delay", ms, then });
export const after = (ready: Promise<unknown>, then: Outcome): Outcome => ({ kind: "after", ready, then });

export type Script = (args: Record<string, unknown> | undefined) => Outcome;

export interface LoggedCall {
  command: string;
  args: Record<string, unknown> | undefined;
}

export interface ListenMode {
  fail?: boolean;
  delayMs?: number;
  deliverAfterUnlisten?: boolean;
}

export const STARTUP_REPLY = {
  name: "Ann",
  gameAudioSupported: true,
  audioMode: "gameOnly",
  gameVolume: 80,
  notices: [],
  engine: "ready",
};

export const SETTINGS = {
  quality: "sharp",
  qualityAuto: true,
  prioritize: "smoothness",
  requireApproval: false,
  joinSounds: true,
  toasts: true,
  pauseHotkey: "CommandOrControl+Shift+B",
};

export class FakeBridge {
  readonly calls: LoggedCall[] = [];
  readonly windowCalls: string[] = [];
  private readonly scripts = new Map<string, Script>();
  private readonly appScripts = new Map<string, Script>();
  private readonly handlers = new Map<string, Set<{ handler: (payload: unknown) => void; live: boolean }>>();
  listenModes = new Map<string, ListenMode>();
  refuseWindowOps = false;
  windowDelayMs = 0;

  constructor() {
    this.script("app_startup", () => answer(STARTUP_REPLY));
    this.script("node_command", () => answer(null));
    this.scriptApp("getSettings", () => answer({ type: "settings", settings: SETTINGS }));
    this.scriptApp("updateSettings", (args) => {
      const cmd = (args?.cmd ?? {}) as { patch?: Record<string, unknown> };
      return answer({ type: "settings", settings: { ...SETTINGS, ...cmd.patch } });
    });
    this.scriptApp("resetRelays", () => answer({ type: "settings", settings: SETTINGS }));
  }

  script(command: string, script: Script): this {
    this.scripts.set(command, script);
    return this;
  }

  // Scripts one application command by its "type".
  scriptApp(type: string, script: Script): this {
    this.appScripts.set(type, script);
    return this;
  }

  // Scripts one engine command by its "type" (others answer null).
  scriptNode(type: string, script: Script): this {
    const others = this.scripts.get("node_command");
    const previous = others ?? (() => answer(null));
    this.scripts.set("node_command", (args) => ((args?.cmd as { type?: string })?.type === type ? script(args) : previous(args)));
    return this;
  }

  push(event: string, payload: unknown): void {
    for (const entry of [...(this.handlers.get(event) ?? [])]) {
      if (entry.live || this.listenModes.get(event)?.deliverAfterUnlisten) entry.handler(payload);
    }
  }

  listeners(event: string): number {
    return [...(this.handlers.get(event) ?? [])].filter((entry) => entry.live).length;
  }

  sent(type: string): Record<string, unknown>[] {
    return this.calls
      .filter((call) => call.command === "node_command" && (call.args?.cmd as { type?: string })?.type === type)
      .map((call) => call.args!.cmd as Record<string, unknown>);
  }

  appSent(type: string): Record<string, unknown>[] {
    return this.calls
      .filter((call) => call.command === "app_command" && (call.args?.cmd as { type?: string })?.type === type)
      .map((call) => call.args!.cmd as Record<string, unknown>);
  }

  private settle(outcome: Outcome): Promise<unknown> {
    switch (outcome.kind) {
      case "answer":
        return Promise.resolve(outcome.value);
      case "reject":
        return Promise.reject(outcome.value);
      case "silence":
        return new Promise(() => undefined);
      case "delay":
        return new Promise((resolve) => setTimeout(resolve, outcome.ms)).then(() => this.settle(outcome.then));
      case "after":
        return outcome.ready.then(() => this.settle(outcome.then));
    }
  }

  readonly injected: InjectedBridge = {
    invoke: (command, args) => {
      this.calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      let script = this.scripts.get(command);
      if (command === "app_command") {
        const type = (args?.cmd as { type?: string })?.type ?? "";
        script = this.appScripts.get(type) ?? (() => reject("notAvailable"));
      }
      return this.settle(script ? script(args) : reject(`unknown command ${command}`));
    },
    listen: (event, handler) => {
      const mode = this.listenModes.get(event) ?? {};
      const subscribe = () => {
        if (mode.fail) return Promise.reject("listen refused");
        const entry = { handler, live: true };
        if (!this.handlers.has(event)) this.handlers.set(event, new Set());
        this.handlers.get(event)!.add(entry);
        return Promise.resolve(() => {
          entry.live = false;
        });
      };
      return mode.delayMs ? new Promise((resolve) => setTimeout(resolve, mode.delayMs)).then(subscribe) : subscribe();
    },
    window: {
      close: () => this.windowOp("close"),
      minimize: () => this.windowOp("minimize"),
      setAlwaysOnTop: (on) => this.windowOp(`setAlwaysOnTop:${on}`),
      startDragging: () => this.windowOp("startDragging"),
    },
  };

  private windowOp(name: string): Promise<void> {
    this.windowCalls.push(name);
    const done = this.refuseWindowOps ? Promise.reject(42) : Promise.resolve();
    return this.windowDelayMs ? new Promise((resolve) => setTimeout(resolve, this.windowDelayMs)).then(() => done) : done;
  }
}

// Puts a fresh fake in place of the shell's object (in Node, a global window holding it).
export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  const scope = globalThis as unknown as { window?: { __qm?: InjectedBridge } };
  if (!scope.window) scope.window = {};
  scope.window.__qm = fake.injected;
  return fake;
}
