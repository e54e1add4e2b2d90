// The stream side's store: the reducer's state, its listener of "node-event" (each event stamped with its
// receipt time), and `send`, which clears the error before every engine command and records a failed one.
import { type EngineStateTracker, type NodeCommand, engineReady, listenFor, onNodeEvent, sendNodeCommand } from "../contract/contract";
import { type StreamAction, type StreamSideState, initialStreamState, streamReducer } from "./stream";

export interface StreamStore {
  readonly state: StreamSideState;
  dispatch(action: StreamAction): void;
  send(command: NodeCommand): Promise<boolean>;
  subscribe(watcher: () => void): () => void;
  dispose(): void;
}

export function createStreamStore(engine: EngineStateTracker, now: () => number = Date.now): StreamStore {
  let state = initialStreamState();
  const watchers = new Set<() => void>();
  let subscribed = false;
  let listed = false;
  let disposed = false;

  const dispatch = (action: StreamAction): void => {
    const next = streamReducer(state, action);
    if (next === state) return;
    state = next;
    for (const watcher of watchers) watcher();
  };

  const send = async (command: NodeCommand): Promise<boolean> => {
    dispatch({ type: "clearError" });
    try {
      await sendNodeCommand(command);
      return true;
    } catch {
      if (!disposed) dispatch({ type: "commandFailed" });
      return false;
    }
  };

  // "listSources" once, when the subscription is in place and the engine is ready.
  const listSourcesOnce = (): void => {
    if (listed || !subscribed || disposed || !engineReady(engine.state)) return;
    listed = true;
    void send({ type: "listSources" });
  };

  const stopListening = listenFor(
    (handler: (event: unknown) => void) =>
      onNodeEvent(handler).then((end) => {
        subscribed = true;
        queueMicrotask(listSourcesOnce);
        return end;
      }),
    (event) => dispatch({ type: "event", event, at: now() }),
    () => dispatch({ type: "commandFailed" }),
  );
  const stopWatchingEngine = engine.watch(() => listSourcesOnce());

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
      stopWatchingEngine();
    },
  };
}
