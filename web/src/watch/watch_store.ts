// The watch side's store: the reducer's state, its listener of "node-event", and `send`, which clears the
// error before the watch commands (not before tile commands) and records any refusal as "commandFailed".
import { type NodeCommand, listenFor, onNodeEvent, sendNodeCommand } from "../contract/contract";
import { type WatchAction, type WatchSideState, initialWatchState, watchReducer } from "./watch";

const CLEARING = new Set(["addWatch", "confirmWatch", "removeWatch", "leave", "setLayout"]);

export interface WatchStore {
  readonly state: WatchSideState;
  dispatch(action: WatchAction): void;
  send(command: NodeCommand): Promise<boolean>;
  subscribe(watcher: () => void): () => void;
  dispose(): void;
}

export function createWatchStore(): WatchStore {
  let state = initialWatchState();
  const watchers = new Set<() => void>();
  let disposed = false;

  const dispatch = (action: WatchAction): void => {
    const next = watchReducer(state, action);
    if (next === state) return;
    state = next;
    for (const watcher of watchers) watcher();
  };

  const send = async (command: NodeCommand): Promise<boolean> => {
    if (CLEARING.has(command.type)) dispatch({ type: "clearError" });
    try {
      await sendNodeCommand(command);
      return true;
    } catch {
      if (!disposed) dispatch({ type: "commandFailed" });
      return false;
    }
  };

  const stopListening = listenFor(
    onNodeEvent,
    (event) => dispatch({ type: "event", event }),
    () => dispatch({ type: "commandFailed" }),
  );

  return {
    get state() {
      return state;
    },
    dispatch,
    send,
    subscribe(watcher) {
      watchers.add(watcher);
      return () => watchers.delete(watcher);
    },
    dispose() {
      disposed = true;
      stopListening();
    },
  };
}
