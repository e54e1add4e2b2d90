// The page's whole side of the contract with the back end: the commands node_command, app_startup and
// app_command, and the events node-event, app-notice, engine-state and app-event. What arrives is checked
// here (startup reply, notice kinds, engine states, application events, reply types); node events pass on
// unchecked and each store checks the variants it uses.
import { bridge } from "./bridge";
import {
  APP_COMMAND_ERRORS,
  APP_EVENT_TYPES,
  APP_NOTICE_KINDS,
  AUDIO_MODES,
  ENGINE_STATES,
  type AppCommandErrorCode,
  type AppEventType,
  type AppNotice,
  type AudioMode,
  type EngineState,
  isObject,
  isOneOf,
} from "./vocabulary";

export const STARTUP_TIME_LIMIT_MS = 3000;
export const NAME_LIMIT = 64;
export const VOLUME_MAX = 100;

export type NodeCommand = { type: string; [field: string]: unknown };
export type AppCommand = { type: string; [field: string]: unknown };

export class AppCommandError extends Error {
  readonly code: AppCommandErrorCode;
  constructor(code: AppCommandErrorCode) {
    super(code);
    this.name = "AppCommandError";
    this.code = code;
  }
}

export interface Startup {
  name: string | null;
  gameAudioSupported: boolean;
  audioMode: AudioMode;
  gameVolume: number;
  notices: AppNotice[];
  engine?: EngineState;
}

export const STARTUP_DEFAULTS: Readonly<Startup> = Object.freeze({
  name: null,
  gameAudioSupported: true,
  audioMode: "gameOnly",
  gameVolume: 100,
  notices: [],
});

export function sendNodeCommand(command: NodeCommand): Promise<void> {
  return bridge()
    .invoke("node_command", { cmd: command })
    .then(() => undefined);
}

// More than `limit` code points? Stops counting past the limit.
function longerThan(text: string, limit: number): boolean {
  if (text.length <= limit) return false;
  let count = 0;
  for (const _ of text) if (++count > limit) return true;
  return false;
}

function sanitizeName(value: unknown): string | null {
  if (typeof value !== "string" || longerThan(value, NAME_LIMIT) || value.trim() === "") return null;
  return value;
}

export function sanitizeStartup(reply: unknown): Startup {
  const r = isObject(reply) ? reply : {};
  const gameAudioSupported = r.gameAudioSupported !== false;
  let audioMode: AudioMode;
  if (isOneOf(AUDIO_MODES, r.audioMode)) {
    audioMode = r.audioMode === "gameOnly" && !gameAudioSupported ? "none" : r.audioMode;
  } else {
    audioMode = gameAudioSupported ? "gameOnly" : "none";
  }
  const volume = r.gameVolume;
  const startup: Startup = {
    name: sanitizeName(r.name),
    gameAudioSupported,
    audioMode,
    gameVolume: Number.isInteger(volume) && (volume as number) >= 0 && (volume as number) <= VOLUME_MAX ? (volume as number) : 100,
    notices: Array.isArray(r.notices) ? r.notices.filter((n): n is AppNotice => isOneOf(APP_NOTICE_KINDS, n)) : [],
  };
  if (isOneOf(ENGINE_STATES, r.engine)) startup.engine = r.engine;
  return startup;
}

// One app_startup call raced against the time limit; the timer is cleared when the reply comes.
function startupCall(): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("timeout")), STARTUP_TIME_LIMIT_MS);
    let call: Promise<unknown>;
    try {
      call = bridge().invoke("app_startup");
    } catch (error) {
      call = Promise.reject(error);
    }
    call.then(
      (reply) => {
        clearTimeout(timer);
        resolve(reply);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export async function readStartup(): Promise<Startup> {
  try {
    return sanitizeStartup(await startupCall());
  } catch {
    return { ...STARTUP_DEFAULTS, notices: [] };
  }
}

export async function readSavedName(): Promise<string | null> {
  const reply = await startupCall();
  return sanitizeName(isObject(reply) ? reply.name : undefined);
}

export async function readEngineState(): Promise<EngineState | null> {
  try {
    const reply = await startupCall();
    const engine = isObject(reply) ? reply.engine : undefined;
    return isOneOf(ENGINE_STATES, engine) ? engine : "ready";
  } catch {
    return null;
  }
}

export async function appCommand(command: AppCommand, replyType: string): Promise<Record<string, unknown>> {
  let reply: unknown;
  try {
    reply = await bridge().invoke("app_command", { cmd: command });
  } catch (error) {
    throw new AppCommandError(isOneOf(APP_COMMAND_ERRORS, error) ? error : "internal");
  }
  if (!isObject(reply) || reply.type !== replyType) throw new AppCommandError("internal");
  return reply;
}

// Any failure of an application command as an AppCommandError code.
export function errorCode(error: unknown): AppCommandErrorCode {
  return error instanceof AppCommandError ? error.code : "internal";
}

export type Unlisten = () => void;

function subscribe(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  try {
    return bridge().listen(event, handler);
  } catch (error) {
    return Promise.reject(error);
  }
}

export function onNodeEvent(handler: (event: unknown) => void): Promise<Unlisten> {
  return subscribe("node-event", handler);
}

export function onAppNotice(handler: (notice: AppNotice) => void): Promise<Unlisten> {
  return subscribe("app-notice", (payload) => {
    if (isOneOf(APP_NOTICE_KINDS, payload)) handler(payload);
  });
}

export function onEngineState(handler: (state: EngineState) => void): Promise<Unlisten> {
  return subscribe("engine-state", (payload) => {
    if (isOneOf(ENGINE_STATES, payload)) handler(payload);
  });
}

export type AppEvent = { type: AppEventType; [field: string]: unknown };

export function onAppEvent(handler: (event: AppEvent) => void): Promise<Unlisten> {
  return subscribe("app-event", (payload) => {
    if (isObject(payload) && isOneOf(APP_EVENT_TYPES, payload.type)) handler(payload as AppEvent);
  });
}

// A subscription whose listener may go away before it is in place: ended at once then; events delivered
// after `stop` are ignored. A failed subscription calls `failed` (when given) and is otherwise ignored.
export function listenFor<T>(
  subscribeTo: (handler: (payload: T) => void) => Promise<Unlisten>,
  handler: (payload: T) => void,
  failed?: () => void,
): () => void {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  let attempt: Promise<Unlisten>;
  try {
    attempt = subscribeTo((payload) => {
      if (!stopped) handler(payload);
    });
  } catch (error) {
    attempt = Promise.reject(error);
  }
  attempt.then(
    (end) => {
      if (stopped) safely(end);
      else unlisten = end;
    },
    () => {
      if (!stopped) failed?.();
    },
  );
  return () => {
    stopped = true;
    if (unlisten) safely(unlisten);
    unlisten = null;
  };
}

function safely(end: Unlisten): void {
  try {
    end();
  } catch {
    // An unlisten that fails leaves nothing to undo: events after it are ignored anyway.
  }
}

// Engine-state tracking: starts at the startup read's state; only "starting" may change, once, to whichever
// of the "engine-state" event and the one readEngineState call comes first.
export class EngineStateTracker {
  private current: EngineState;
  private started = false;
  private ended = false;
  private unlisten: Unlisten | null = null;
  private readonly watchers = new Set<(state: EngineState) => void>();

  constructor(initial: EngineState | undefined) {
    this.current = initial ?? "ready";
  }

  get state(): EngineState {
    return this.current;
  }

  start(): void {
    if (this.current !== "starting" || this.started) return;
    this.started = true;
    onEngineState((state) => {
      if (!this.ended) this.apply(state);
    }).then(
      (end) => {
        if (this.ended) return safely(end);
        this.unlisten = end;
        // Closes the gap between the startup read and the subscription.
        readEngineState().then((state) => {
          if (!this.ended && state !== null) this.apply(state);
        });
      },
      () => {
        if (!this.ended) this.apply("ready");
      },
    );
  }

  end(): void {
    this.ended = true;
    if (this.unlisten) safely(this.unlisten);
    this.unlisten = null;
  }

  watch(watcher: (state: EngineState) => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  private apply(state: EngineState): void {
    if (this.current !== "starting" || state === "starting") return;
    this.current = state;
    for (const watcher of this.watchers) watcher(state);
  }
}

export function engineReady(state: EngineState): boolean {
  return state !== "starting";
}
