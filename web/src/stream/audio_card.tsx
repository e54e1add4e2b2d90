// The "Audio" card: the audio mode (a switch where game audio can be captured, a menu where it cannot) and the
// game volume, sent when the slider is released.
import { useRef, useState } from "preact/hooks";
import type { Startup } from "../contract/contract";
import type { AudioMode } from "../contract/vocabulary";
import { Card } from "../kit/basics";
import { Slider, Switch } from "../kit/inputs";
import { Select } from "../kit/popups";
import type { StreamStore } from "../state/stream_store";
import { TEXTS } from "./texts";

export function AudioCard({ store, startup }: { store: StreamStore; startup: Startup }) {
  const supported = startup.gameAudioSupported;
  const [mode, setMode] = useState<AudioMode>(startup.audioMode);
  const accepted = useRef<AudioMode>(startup.audioMode);
  const changes = useRef(0);
  const [volume, setVolume] = useState(startup.gameVolume);

  const change = async (next: AudioMode) => {
    const number = ++changes.current;
    setMode(next);
    const ok = await store.send({ type: "setAudioMode", mode: next });
    if (ok) accepted.current = next;
    else if (number === changes.current) setMode(accepted.current);
  };

  return (
    <Card title="Audio">
      {supported ? (
        <Switch label="Game audio" checked={mode === "gameOnly"} onChange={(on) => void change(on ? "gameOnly" : "none")} />
      ) : (
        <div class="stack">
          <Select
            label="Audio"
            options={[
              { value: "allPcAudio", label: "All PC audio (friends may hear Discord)" },
              { value: "none", label: "No audio" },
            ]}
            value={mode === "gameOnly" ? null : mode}
            onChange={(value) => void change(value as AudioMode)}
          />
          <p class="hint">{TEXTS.noGameAudio}</p>
        </div>
      )}
      <Slider
        label={supported ? "Game volume" : "Volume"}
        hideLabel={supported}
        value={volume}
        format={(value) => `${value}%`}
        disabled={mode === "none"}
        onInput={setVolume}
        onCommit={(value) => {
          setVolume(value);
          void store.send({ type: "setGameVolume", percent: Math.round(value) });
        }}
      />
    </Card>
  );
}
