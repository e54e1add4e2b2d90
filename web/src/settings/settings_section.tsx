// The Settings tab: the "can't be changed yet" notice, the status line, then General, Streaming, Network,
// Privacy, "Updates and help" and "About".
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Startup } from "../contract/contract";
import { Card, NoticeCard } from "../kit/basics";
import { Switch } from "../kit/inputs";
import { QUALITY_PRESETS } from "../stream/texts";
import { Choice } from "./choice";
import { GeneralCard } from "./general_card";
import { NetworkCard } from "./network_card";
import { PrivacyCard, useBlockedList } from "./privacy_card";
import type { PageSettings } from "./settings";
import { SettingsHolder, type SettingsHolderState } from "./settings_holder";
import { AboutCard, UpdatesCard } from "../update/updates_section";

export function useSettingsHolder(holder: SettingsHolder): SettingsHolderState {
  const [state, setState] = useState(holder.state);
  useEffect(() => {
    setState(holder.state);
    return holder.watch(() => setState(holder.state));
  }, [holder]);
  return state;
}

function StreamingCard({ settings, holder, disabled, gameAudio }: { settings: PageSettings; holder: SettingsHolder; disabled: boolean; gameAudio: boolean }) {
  return (
    <Card title="Streaming">
      <Choice
        label="Default quality"
        value={settings.quality}
        disabled={disabled}
        items={QUALITY_PRESETS.map((p) => ({ value: p.value, label: p.label, description: p.hint }))}
        onChange={(value) => void holder.save({ quality: value as PageSettings["quality"] })}
      />
      <Switch label="Adjust quality automatically" checked={settings.qualityAuto} disabled={disabled} onChange={(on) => void holder.save({ qualityAuto: on })} />
      <Choice
        label="When the connection gets slow, keep"
        value={settings.prioritize}
        disabled={disabled}
        items={[
          { value: "smoothness", label: "Smoothness", description: "Keeps 60 fps and lowers the resolution first" },
          { value: "sharpness", label: "Sharpness", description: "Keeps the resolution and lowers the frame rate first" },
        ]}
        onChange={(value) => void holder.save({ prioritize: value as PageSettings["prioritize"] })}
      />
      <Choice
        label="Audio"
        value={settings.audioMode}
        disabled={disabled}
        items={[
          gameAudio
            ? { value: "gameOnly", label: "Game only", description: "Only the game you stream" }
            : { value: "gameOnly", label: "Game only", description: "Needs PulseAudio or PipeWire", disabled: true },
          { value: "allPcAudio", label: "All PC audio", description: "Everything you hear; friends may hear Discord too" },
          { value: "none", label: "No audio" },
        ]}
        onChange={(value) => void holder.save({ audioMode: value as PageSettings["audioMode"] })}
      />
    </Card>
  );
}

export function SettingsSection(props: { startup: Startup; live: boolean }) {
  const holder = useMemo(() => new SettingsHolder(), []);
  useEffect(() => void holder.load(), []);
  const state = useSettingsHolder(holder);
  const blocked = useBlockedList();
  const [name, setName] = useState<string | null>(null);
  const locked = state.unavailable.has("updateSettings");
  const settings = state.settings;
  const shownName = name ?? settings?.name ?? props.startup.name;
  return (
    <>
      {locked && (
        <NoticeCard title="Settings can't be changed yet" tone="info">
          <p>Changing settings isn't available in this version of Quillmere yet.</p>
        </NoticeCard>
      )}
      <div role="status" aria-label="Settings status" class="hint">
        {locked ? "" : (state.problem ?? "")}
      </div>
      {settings === null ? (
        <Card title="Settings">
          <p class="text-secondary">{state.loadFailed ? "Couldn't load your settings. Restart Quillmere to try again." : "Loading your settings…"}</p>
        </Card>
      ) : (
        <>
          <GeneralCard settings={settings} name={shownName} onNamed={setName} disabled={locked} holder={holder} />
          <StreamingCard settings={settings} holder={holder} disabled={locked} gameAudio={props.startup.gameAudioSupported} />
          <NetworkCard settings={settings} state={state} holder={holder} disabled={locked} />
          <PrivacyCard settings={settings} holder={holder} disabled={locked} blocked={blocked} />
        </>
      )}
      <UpdatesCard settings={settings} holder={holder} disabled={locked} live={props.live} />
      <AboutCard live={props.live} />
    </>
  );
}
