// The Settings tab's holder of the settings: the first read, every change as a numbered operation (only the
// latest operation's reply is shown, so a slow answer to an older change never overwrites a newer one), the
// operations that answered "notAvailable", and the text of the last failure.
import { AppCommandError, appCommand, errorCode } from "../contract/contract";
import type { AppCommandErrorCode } from "../contract/vocabulary";
import { type PageSettings, readPageSettings, relaysEditable } from "./settings";
import { settingsErrorText } from "./texts";

export type SettingsOperation = "updateSettings" | "resetRelays";

export interface SettingsHolderState {
  settings: PageSettings | null;
  loadFailed: boolean;
  unavailable: ReadonlySet<SettingsOperation>;
  problem: string | null;
  relaysEditable: boolean;
}

export type Outcome = { ok: true } | { ok: false; code: AppCommandErrorCode };

export class SettingsHolder {
  private current: SettingsHolderState = {
    settings: null,
    loadFailed: false,
    unavailable: new Set(),
    problem: null,
    relaysEditable: true,
  };
  private counter = 0;
  private readonly watchers = new Set<() => void>();

  get state(): SettingsHolderState {
    return this.current;
  }

  watch(watcher: () => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  private set(next: Partial<SettingsHolderState>): void {
    this.current = { ...this.current, ...next };
    for (const watcher of this.watchers) watcher();
  }

  // Takes the settings out of a reply when its operation is still the latest.
  private take(reply: Record<string, unknown>, n: number): boolean {
    const settings = readPageSettings(reply.settings);
    if (settings === null) return false;
    if (n === this.counter) this.set({ settings, relaysEditable: relaysEditable(reply.settings) });
    return true;
  }

  async load(): Promise<void> {
    const n = ++this.counter;
    try {
      const reply = await appCommand({ type: "getSettings" }, "settings");
      if (!this.take(reply, n) && this.current.settings === null) this.set({ loadFailed: true });
    } catch {
      if (this.current.settings === null) this.set({ loadFailed: true });
    }
  }

  async apply(operation: SettingsOperation, call: () => Promise<Record<string, unknown>>): Promise<Outcome> {
    this.clearProblem();
    const n = ++this.counter;
    try {
      const reply = await call();
      if (this.take(reply, n)) return { ok: true };
      this.report(operation, new AppCommandError("internal"));
      return { ok: false, code: "internal" };
    } catch (error) {
      this.report(operation, error);
      return { ok: false, code: errorCode(error) };
    }
  }

  save(patch: Partial<PageSettings>): Promise<Outcome> {
    return this.apply("updateSettings", () => appCommand({ type: "updateSettings", patch }, "settings"));
  }

  report(operation: SettingsOperation, error: unknown): void {
    const code = errorCode(error);
    const unavailable = code === "notAvailable" ? new Set([...this.current.unavailable, operation]) : this.current.unavailable;
    this.set({ unavailable, problem: settingsErrorText(code) });
  }

  clearProblem(): void {
    if (this.current.problem !== null) this.set({ problem: null });
  }
}
