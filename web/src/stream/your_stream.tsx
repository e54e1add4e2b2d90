// The "Your stream" card: the status badge, the main button (Go Live or Stop) with its busy rules, the
// offline setup and, while on air, the on-air controls; the stop dialog.
import { useEffect, useRef, useState } from "preact/hooks";
import { Button, Card, PrimaryButton, StatusBadge } from "../kit/basics";
import { ModalDialog } from "../kit/dialog";
import { ChoiceGroup } from "../kit/groups";
import { useId } from "../kit/ids";
import { Switch } from "../kit/inputs";
import { Select } from "../kit/popups";
import type { QualityPreset, StreamSettings, StreamSettingsView } from "../state/settings_view";
import type { StreamSideState, StreamState } from "../state/stream";
import type { StreamStore } from "../state/stream_store";
import { badgeDetail, onAir, selectedSource, setupHint, sourceLabel, stopDescription } from "./logic";
import { OnAirControls } from "./on_air";
import { QUALITY_PRESETS, TEXTS, streamErrorText } from "./texts";

interface Busy {
  stateAtClick: StreamState;
  errorSeqAtClick: number;
}

export function YourStreamCard(props: { store: StreamStore; state: StreamSideState; view: StreamSettingsView; settings: StreamSettings }) {
  const { store, state, view, settings } = props;
  const status = state.status;
  const air = onAir(status.state);
  const [picked, setPicked] = useState<string | null>(null);
  const [quality, setQuality] = useState<QualityPreset | null>(null);
  const [approval, setApproval] = useState<boolean | null>(null);
  const [busy, setBusy] = useState<Busy | null>(null);
  const [stopOpen, setStopOpen] = useState(false);
  const [wasOnAir, setWasOnAir] = useState(false);
  const mainButton = useRef<HTMLButtonElement>(null);
  const hintId = useId("setup-hint");

  // A sent go-live or stop stays busy until the reported state differs from the state at the click, or a
  // stream-side error arrives (the engine refused it and reports no new state).
  useEffect(() => {
    if (busy && (status.state !== busy.stateAtClick || state.errorSeq !== busy.errorSeqAtClick)) setBusy(null);
  }, [status.state, state.errorSeq]);
  useEffect(() => {
    if (air) setWasOnAir(true);
    else setStopOpen(false);
  }, [air]);

  const isBusy = busy !== null || status.state === "starting" || status.state === "stopping";
  const selected = selectedSource(state.sources, picked);
  const shownQuality = quality ?? settings.quality;
  const shownApproval = approval ?? settings.requireApproval;
  const setupDisabled = isBusy || !state.sources || state.sources.length === 0;

  const goLive = async () => {
    if (isBusy || selected === null) return;
    const sourceId = selected;
    setBusy({ stateAtClick: status.state, errorSeqAtClick: state.errorSeq });
    const fresh = await view.read();
    store.dispatch({ type: "goLiveSent", sourceId });
    const ok = await store.send({
      type: "goLive",
      sourceId,
      preset: quality ?? fresh.quality,
      requireApproval: approval ?? fresh.requireApproval,
      prioritize: fresh.prioritize,
      autoQuality: fresh.qualityAuto,
    });
    if (!ok) setBusy(null);
  };
  const stop = async () => {
    setStopOpen(false);
    if (isBusy) return;
    setBusy({ stateAtClick: status.state, errorSeqAtClick: state.errorSeq });
    if (!(await store.send({ type: "stop" }))) setBusy(null);
  };

  const statusText = status.state === "offline" ? (wasOnAir ? TEXTS.streamStatus.offline : "") : TEXTS.streamStatus[status.state];
  const detail = badgeDetail(status);
  const hint = setupHint(state.sources, picked);
  return (
    <Card title="Your stream" aside={<StatusBadge status={air ? "live" : "offline"} detail={detail ?? undefined} />}>
      {!air && (
        <div class="stack">
          <Select
            label="Source"
            options={(state.sources ?? []).map((source) => ({ value: source.id, label: sourceLabel(source) }))}
            value={selected}
            onChange={setPicked}
            placeholder={state.sources && state.sources.length === 0 ? "Nothing to share yet" : "Pick a source"}
            disabled={setupDisabled}
            describedBy={hint ? hintId : undefined}
          />
          {hint && (
            <p id={hintId} class="hint">
              {hint}
            </p>
          )}
          <span class="label-caps text-secondary" aria-hidden="true">
            Quality
          </span>
          <ChoiceGroup
            label="Quality"
            items={QUALITY_PRESETS.map((preset) => ({ value: preset.value, label: preset.label }))}
            value={shownQuality}
            onChange={(value) => setQuality(value as QualityPreset)}
            disabled={setupDisabled}
          />
          <p class="hint">{QUALITY_PRESETS.find((preset) => preset.value === shownQuality)?.hint}</p>
          <Switch label="Ask before anyone joins" checked={shownApproval} onChange={setApproval} disabled={setupDisabled} />
        </div>
      )}
      {air && <OnAirControls store={store} state={state} view={view} settings={settings} mainButton={mainButton} />}
      <div class="stack">
        {air ? (
          <PrimaryButton
            text={isBusy ? "Stopping…" : "Stop"}
            icon="stop"
            variant="danger"
            busy={isBusy}
            wide
            buttonRef={mainButton}
            onClick={() => !isBusy && setStopOpen(true)}
          />
        ) : (
          <PrimaryButton
            text={isBusy ? "Starting…" : "Go Live"}
            icon="play"
            busy={isBusy}
            disabled={selected === null}
            describedBy={hint ? hintId : undefined}
            wide
            buttonRef={mainButton}
            onClick={() => void goLive()}
          />
        )}
        <div role="status" aria-label="Stream status" class="sr-only">
          {statusText}
        </div>
        <div role="alert" class="error-line">
          {streamErrorText(state.error)}
        </div>
      </div>
      <ModalDialog
        open={stopOpen && air}
        onOpenChange={setStopOpen}
        title="Stop streaming?"
        description={stopDescription(status.viewers)}
        returnFocusTo={mainButton}
      >
        <div class="dialog-actions">
          <Button text="Keep streaming" onClick={() => setStopOpen(false)} />
          <PrimaryButton text="Stop streaming" variant="danger" onClick={() => void stop()} />
        </div>
      </ModalDialog>
    </Card>
  );
}
