import { useEffect, useState } from "preact/hooks";
import type { StreamSettings, StreamSettingsView } from "./settings_view";
import type { StreamSideState } from "./stream";
import type { StreamStore } from "./stream_store";

export function useStreamState(store: StreamStore): StreamSideState {
  const [state, setState] = useState(store.state);
  useEffect(() => {
    setState(store.state);
    return store.subscribe(() => setState(store.state));
  }, [store]);
  return state;
}

export function useSettings(view: StreamSettingsView): StreamSettings {
  const [settings, setSettings] = useState(view.settings);
  useEffect(() => view.watch(setSettings), [view]);
  return settings;
}
