// The Stream section: "Your stream", the viewers card and "Audio", with the join-and-leave toasts. All share
// one stream-side store and one settings view, made when the section first appears.
import { useEffect, useMemo } from "preact/hooks";
import type { EngineStateTracker, Startup } from "../contract/contract";
import { ToastList } from "../kit/toasts";
import { StreamSettingsView } from "../state/settings_view";
import { createStreamStore } from "../state/stream_store";
import { useSettings, useStreamState } from "../state/use_store";
import { AudioCard } from "./audio_card";
import { ViewersCard } from "./viewers_card";
import { YourStreamCard } from "./your_stream";

export function StreamSection({ startup, tracker }: { startup: Startup; tracker: EngineStateTracker }) {
  const store = useMemo(() => createStreamStore(tracker), []);
  const view = useMemo(() => new StreamSettingsView(), []);
  useEffect(() => {
    void view.read();
    return () => store.dispose();
  }, []);
  const state = useStreamState(store);
  const settings = useSettings(view);
  const toastsOn = settings.toasts;
  useEffect(() => {
    if (!toastsOn && state.activity.toasts.length > 0) store.dispatch({ type: "clearActivity" });
  }, [toastsOn, state.activity.toasts.length]);
  return (
    <>
      <YourStreamCard store={store} state={state} view={view} settings={settings} />
      <ViewersCard store={store} state={state} announceJoins={!(toastsOn && state.activity.seq > 0)} />
      <AudioCard store={store} startup={startup} />
      <ToastList
        label="Join and leave notices"
        toasts={toastsOn ? state.activity.toasts : []}
        onDismiss={(id) => store.dispatch({ type: "dismissActivity", id })}
      />
    </>
  );
}
