// The object the shell injects into the page before any of its scripts run (window.__qm). Only the contract
// module reads it; the title bar's window operations go through `windowOps` below.
//
// `invoke` answers with the back end's reply or rejects with its rejection value as it is (a bare code
// string for the three commands); `listen` gives, asynchronously, the function that ends the subscription.
// The page cannot emit events: the object offers no such call.
export interface InjectedBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  window: {
    close(): Promise<void>;
    minimize(): Promise<void>;
    setAlwaysOnTop(on: boolean): Promise<void>;
    startDragging(): Promise<void>;
  };
}

declare global {
  interface Window {
    __qm?: InjectedBridge;
  }
}

const missing = (): Promise<never> => Promise.reject(new Error("the shell's bridge is missing"));

// A page opened without the shell (a plain browser) gets a bridge whose every call fails, so that the page
// still starts with its defaults.
const absent: InjectedBridge = {
  invoke: missing,
  listen: missing,
  window: { close: missing, minimize: missing, setAlwaysOnTop: missing, startDragging: missing },
};

export function bridge(): InjectedBridge {
  const injected = typeof window === "undefined" ? undefined : window.__qm;
  return injected ?? absent;
}
