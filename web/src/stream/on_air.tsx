// The controls shown while on air: switch source, quality line, upload bar, pause, join sounds, invite and
// the frame-rate tip. Made when the stream goes on air and dropped when it goes offline, so their refusal
// messages and the invite's copied state start afresh with each on-air period.
import type { RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { Button, KeyCaps, PrimaryButton, ProgressBar } from "../kit/basics";
import { useId } from "../kit/ids";
import { Switch } from "../kit/inputs";
import { Select } from "../kit/popups";
import type { StreamSettings, StreamSettingsView } from "../state/settings_view";
import type { StreamSideState } from "../state/stream";
import type { StreamStore } from "../state/stream_store";
import { hotkeyKeys, inviteRevealed, qualityLine, sourceLabel, uploadBar } from "./logic";
import { TEXTS } from "./texts";

// Moves focus to a control's refusal message when it becomes unavailable while focus was on nothing or
// inside that control.
function useFocusOnRefusal(unavailable: boolean, control: RefObject<HTMLElement>, message: RefObject<HTMLElement>) {
  const before = useRef(unavailable);
  useEffect(() => {
    if (unavailable && !before.current) {
      const active = document.activeElement;
      if (!active || active === document.body || (control.current && control.current.contains(active))) message.current?.focus();
    }
    before.current = unavailable;
  }, [unavailable]);
}

export function OnAirControls(props: {
  store: StreamStore;
  state: StreamSideState;
  view: StreamSettingsView;
  settings: StreamSettings;
  mainButton: RefObject<HTMLButtonElement>;
}) {
  const { store, state, view, settings } = props;
  const status = state.status;
  const sources = state.sources ?? [];
  const live = status.state === "live";

  // Switch source.
  const switchUnavailable = state.live.unavailable.includes("switchSource");
  const switchBox = useRef<HTMLDivElement>(null);
  const switchMessage = useRef<HTMLParagraphElement>(null);
  useFocusOnRefusal(switchUnavailable, switchBox, switchMessage);
  const current = sources.some((source) => source.id === state.live.sourceId) ? state.live.sourceId : null;
  const switchTo = async (sourceId: string) => {
    if (sourceId === state.live.sourceId) return;
    const at = Date.now();
    store.dispatch({ type: "liveOpSent", op: "switchSource", at, sourceId });
    if (!(await store.send({ type: "switchSource", sourceId }))) store.dispatch({ type: "liveOpFailed", at });
  };

  // Pause and resume.
  const pauseUnavailable = state.live.unavailable.includes("pause");
  const pauseBox = useRef<HTMLDivElement>(null);
  const pauseMessage = useRef<HTMLParagraphElement>(null);
  useFocusOnRefusal(pauseUnavailable, pauseBox, pauseMessage);
  const pauseClick = useRef(false);
  const [hadPause, setHadPause] = useState(false);
  useEffect(() => {
    if (status.paused) setHadPause(true);
  }, [status.paused]);
  const pauseOrResume = async () => {
    if (pauseClick.current || state.live.pending?.op === "pause") return;
    pauseClick.current = true;
    const at = Date.now();
    store.dispatch({ type: "liveOpSent", op: "pause", at });
    if (!(await store.send({ type: status.paused ? "resume" : "pause" }))) store.dispatch({ type: "liveOpFailed", at });
    pauseClick.current = false;
  };

  // Join sounds.
  const [joinSounds, setJoinSounds] = useState<"idle" | "saving" | "unavailable" | "failed">("idle");
  const [joinSoundsShown, setJoinSoundsShown] = useState<boolean | null>(null);
  const joinBox = useRef<HTMLDivElement>(null);
  const joinMessage = useRef<HTMLParagraphElement>(null);
  useFocusOnRefusal(joinSounds === "unavailable", joinBox, joinMessage);
  const changeJoinSounds = async (on: boolean) => {
    if (joinSounds === "saving" || joinSounds === "unavailable") return;
    setJoinSounds("saving");
    setJoinSoundsShown(on);
    const result = await view.writeJoinSounds(on);
    setJoinSoundsShown(null);
    setJoinSounds(result === "saved" ? "idle" : result);
  };

  // Invite.
  const [invite, setInvite] = useState<{ copiedSeq: number | null; note: "none" | "copied" | "rotated" }>({ copiedSeq: null, note: "none" });
  const inviteBusy = useRef(false);
  const revealed = inviteRevealed(invite.copiedSeq, state.inviteSeq);
  const copy = async () => {
    if (inviteBusy.current) return;
    inviteBusy.current = true;
    const noted = state.inviteSeq;
    if (await store.send({ type: "copyInvite" })) setInvite({ copiedSeq: noted, note: "copied" });
    inviteBusy.current = false;
  };
  const rotate = async () => {
    if (inviteBusy.current) return;
    inviteBusy.current = true;
    if (await store.send({ type: "rotateInvite" })) setInvite({ copiedSeq: null, note: "rotated" });
    inviteBusy.current = false;
  };
  const rotateDescription = useId("rotate-description");
  const inviteNote = invite.note === "rotated" ? TEXTS.inviteRotated : invite.note === "copied" && revealed ? TEXTS.inviteCopied : "";

  const upload = uploadBar(status);
  const keys = hotkeyKeys(settings.pauseHotkey);
  return (
    <div class="stack">
      <div ref={switchBox} class="stack">
        <Select
          label="Source"
          options={sources.map((source) => ({ value: source.id, label: sourceLabel(source) }))}
          value={current}
          onChange={(id) => void switchTo(id)}
          placeholder="Pick a source to switch to"
          disabled={sources.length === 0 || !live || switchUnavailable}
        />
      </div>
      <div role="status">
        {switchUnavailable && (
          <p ref={switchMessage} tabIndex={-1} class="hint">
            {TEXTS.switchUnavailable}
          </p>
        )}
      </div>
      <div class="row">
        <span class="text-label text-secondary">Quality</span>
        <span>{qualityLine(status)}</span>
      </div>
      <ProgressBar label="Upload" value={upload.value} max={upload.max} valueText={upload.text} showValue />
      <div ref={pauseBox} class="stack">
        {status.paused && <p>{TEXTS.paused}</p>}
        <div class="row">
          <Button text={status.paused ? "Resume" : "Pause"} icon={status.paused ? "play" : undefined} disabled={pauseUnavailable || !live} onClick={() => void pauseOrResume()} />
          {keys.length > 0 && (
            <span class="row text-label text-secondary">
              Hotkey: <KeyCaps keys={keys} />
            </span>
          )}
        </div>
      </div>
      <div role="status" aria-label="Pause availability">
        {pauseUnavailable && (
          <p ref={pauseMessage} tabIndex={-1} class="hint">
            {TEXTS.pauseUnavailable}
          </p>
        )}
      </div>
      <div role="status" aria-label="Pause status" class="sr-only">
        {status.paused ? TEXTS.pauseStatusPaused : hadPause ? TEXTS.pauseStatusResumed : ""}
      </div>
      <div ref={joinBox}>
        <Switch
          label="Join sounds"
          checked={joinSoundsShown ?? settings.joinSounds}
          onChange={(on) => void changeJoinSounds(on)}
          disabled={joinSounds === "unavailable"}
        />
      </div>
      <div role="status">
        {joinSounds === "unavailable" && (
          <p ref={joinMessage} tabIndex={-1} class="hint">
            {TEXTS.joinSoundsUnavailable}
          </p>
        )}
        {joinSounds === "failed" && <p class="error-line">{TEXTS.joinSoundsFailed}</p>}
      </div>
      <div class="stack">
        <p class="mono text-secondary">{state.invitePreview === null ? TEXTS.inviteMaking : revealed ? state.invitePreview : TEXTS.inviteHidden}</p>
        <div class="row">
          <PrimaryButton text="Copy invite link" icon="copy" disabled={state.invitePreview === null} onClick={() => void copy()} />
          <Button text="Rotate invite now" icon="arrowClockwise" describedBy={rotateDescription} onClick={() => void rotate()} />
          <span id={rotateDescription} class="sr-only">
            {TEXTS.rotateDescription}
          </span>
        </div>
        <div role="status" aria-label="Invite" class="hint">
          {inviteNote}
        </div>
      </div>
      {state.fpsCapTip && (
        <div role="status" aria-label="Tip" class="stack">
          <p>{TEXTS.tip}</p>
          <div>
            <Button
              text="Got it"
              onClick={() => {
                props.mainButton.current?.focus();
                store.dispatch({ type: "dismissTip" });
              }}
            />
          </div>
        </div>
      )}
    </div>
  );
}
