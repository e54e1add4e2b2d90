// The page root: title bar, notices, the "App status" line, then the welcome form or the three sections.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { EngineStateTracker, type Startup } from "../contract/contract";
import type { EngineState } from "../contract/vocabulary";
import { TabList } from "../kit/groups";
import { StreamSection } from "../stream/stream_section";
import { WatchSection } from "../watch/watch_section";
import { SettingsSection } from "../settings/settings_section";
import { UpdateBanner } from "../update/update_banner";
import { UpdateProvider } from "../update/update_provider";
import { NoticesRegion } from "./notices_region";
import { ENGINE_TEXTS } from "./texts";
import { TitleBar } from "./titlebar";
import { WelcomeForm } from "./welcome";
import { useLiveFlag } from "./live_flag";

const SECTIONS = [
  { value: "stream", label: "Stream" },
  { value: "watch", label: "Watch" },
  { value: "settings", label: "Settings" },
];

export function useEngineState(tracker: EngineStateTracker): EngineState {
  const [state, setState] = useState(tracker.state);
  useEffect(() => {
    const unwatch = tracker.watch(setState);
    tracker.start();
    return () => {
      unwatch();
      tracker.end();
    };
  }, [tracker]);
  return state;
}

export function App({ startup }: { startup: Startup }) {
  const [name, setName] = useState(startup.name);
  const [justNamed, setJustNamed] = useState(false);
  const tracker = useMemo(() => new EngineStateTracker(startup.engine), []);
  const engine = useEngineState(tracker);
  const live = useLiveFlag();
  return (
    <UpdateProvider>
      <div class="app" data-live={live}>
        <TitleBar />
        <main class="content">
          <h1 class="sr-only">Quillmere</h1>
          <NoticesRegion initial={startup.notices} />
          <UpdateBanner live={live} />
          <div role="status" aria-label="App status" class={engine === "unavailable" ? "text-danger" : "text-secondary"}>
            {ENGINE_TEXTS[engine]}
          </div>
          {name === null ? (
            <WelcomeForm
              onNamed={(saved) => {
                setName(saved);
                setJustNamed(true);
              }}
            />
          ) : (
            <MainSections startup={startup} tracker={tracker} justNamed={justNamed} live={live} />
          )}
        </main>
      </div>
    </UpdateProvider>
  );
}

function MainSections({ startup, tracker, justNamed, live }: { startup: Startup; tracker: EngineStateTracker; justNamed: boolean; live: boolean }) {
  const [section, setSection] = useState("stream");
  const tabs = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (justNamed) tabs.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')?.focus();
  }, []);
  return (
    <div class="stack">
      <div ref={tabs}>
        <TabList
          label="Main sections"
          idPrefix="section"
          tabs={SECTIONS.map((s) => ({ ...s, panelId: `panel-${s.value}` }))}
          value={section}
          onChange={setSection}
        />
      </div>
      {justNamed && (
        <div role="status" class="sr-only">
          Name saved.
        </div>
      )}
      <div id="panel-stream" role="tabpanel" aria-label="Stream" hidden={section !== "stream"} class="stack">
        <StreamSection startup={startup} tracker={tracker} />
      </div>
      <div id="panel-watch" role="tabpanel" aria-label="Watch" hidden={section !== "watch"} class="stack">
        <WatchSection onConfirmation={() => setSection("watch")} />
      </div>
      <div id="panel-settings" role="tabpanel" aria-label="Settings" hidden={section !== "settings"} class="stack">
        <SettingsSection startup={startup} live={live} />
      </div>
    </div>
  );
}
