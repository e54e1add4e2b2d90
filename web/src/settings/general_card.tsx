// The General card: the name, join sounds and notices, the pause shortcut, start at login and what happens
// when the window closes.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { readSavedName, sendNodeCommand } from "../contract/contract";
import { checkDisplayName } from "../frame/display_name";
import { Button, Card, KeyCaps, PrimaryButton } from "../kit/basics";
import { Choice } from "./choice";
import { Switch, TextField } from "../kit/inputs";
import { useId } from "../kit/ids";
import type { PageSettings } from "./settings";
import type { SettingsHolder } from "./settings_holder";
import { shortcutFromPress } from "./shortcut";

const NAME_TEXTS = {
  empty: "Enter a name.",
  whitespace: "Spaces alone don't count. Enter a name.",
  tooLong: "Use 32 characters or fewer.",
} as const;

function NameField({ current, onSaved }: { current: string | null; onSaved: (name: string) => void }) {
  const [text, setText] = useState(current ?? "");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const save = async () => {
    if (saving) return;
    const checked = checkDisplayName(text);
    if (!checked.ok) return setError(NAME_TEXTS[checked.reason]);
    setSaving(true);
    setError(null);
    try {
      await sendNodeCommand({ type: "setName", name: checked.name });
    } catch {
      setSaving(false);
      return setError("Couldn't save your name. Try again.");
    }
    let back: string | null;
    try {
      back = await readSavedName();
    } catch {
      back = checked.name;
    }
    setSaving(false);
    if (back === null) return setError("That name can't be used. Try a different one.");
    setText(back);
    setSaved(true);
    onSaved(back);
  };
  return (
    <div class="stack">
      <p>
        Friends see you as <bdi>{current ?? ""}</bdi>.
      </p>
      <TextField
        label="Your name"
        value={text}
        error={error}
        hint={saved ? "Name saved." : undefined}
        disabled={saving}
        onInput={(value) => {
          setText(value);
          setSaved(false);
          setError(null);
        }}
        onSubmit={() => void save()}
      />
      <div class="row">
        <PrimaryButton text="Save name" disabled={saving || text === (current ?? "")} busy={saving} onClick={() => void save()} />
      </div>
    </div>
  );
}

function PauseShortcut({ hotkey, disabled, holder }: { hotkey: string | null; disabled: boolean; holder: SettingsHolder }) {
  const [recording, setRecording] = useState(false);
  const [refused, setRefused] = useState(false);
  const change = useRef<HTMLButtonElement>(null);
  const record = useRef<HTMLButtonElement>(null);
  const focusChange = useRef(false);
  const hintId = useId("shortcut-hint");
  useLayoutEffect(() => {
    if (recording) record.current?.focus();
    else if (focusChange.current) {
      focusChange.current = false;
      change.current?.focus();
    }
  }, [recording]);
  // Leaving the button stops recording; a stop that moves focus back itself is not undone by the blur that
  // removing the button brings.
  const stop = (refocus: boolean) => {
    focusChange.current = refocus;
    setRecording(false);
    setRefused(false);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Tab") return;
    event.preventDefault();
    if (event.key === "Escape") return stop(true);
    const press = shortcutFromPress(event);
    if (press.kind === "modifier") return;
    if (press.kind === "refused") return setRefused(true);
    stop(true);
    void holder.save({ pauseHotkey: press.text });
  };
  const hint = recording
    ? `${refused ? "That shortcut can't be used. " : ""}Press Ctrl or Alt together with a letter, number or F-key. Esc cancels.`
    : "Pauses or resumes your stream from any app.";
  return (
    <div class="stack" role="group" aria-label="Pause shortcut">
      <div class="row">
        <span class="grow">Pause shortcut</span>
        {hotkey ? <KeyCaps shortcut={hotkey} /> : <span class="text-secondary">Off</span>}
      </div>
      <div class="row">
        {recording ? (
          <button type="button" class="btn" ref={record} aria-describedby={hintId} onKeyDown={onKeyDown} onBlur={() => !focusChange.current && stop(false)}>
            Press the new shortcut…
          </button>
        ) : (
          <Button text="Change shortcut" disabled={disabled} buttonRef={change} describedBy={hintId} onClick={() => setRecording(true)} />
        )}
        {hotkey && !recording && <Button text="Turn off shortcut" disabled={disabled} onClick={() => void holder.save({ pauseHotkey: null })} />}
      </div>
      <span id={hintId} class="hint" role="status">
        {hint}
      </span>
    </div>
  );
}

export function GeneralCard(props: { settings: PageSettings; name: string | null; onNamed: (name: string) => void; disabled: boolean; holder: SettingsHolder }) {
  const { settings, holder, disabled } = props;
  return (
    <Card title="General">
      <NameField current={props.name} onSaved={props.onNamed} />
      <Switch label="Join sounds" checked={settings.joinSounds} disabled={disabled} onChange={(on) => void holder.save({ joinSounds: on })} />
      <Switch label="Show when friends join or leave" checked={settings.toasts} disabled={disabled} onChange={(on) => void holder.save({ toasts: on })} />
      <PauseShortcut hotkey={settings.pauseHotkey} disabled={disabled} holder={holder} />
      <Switch label="Start at login" checked={settings.startWithWindows} disabled={disabled} onChange={(on) => void holder.save({ startWithWindows: on })} />
      <Choice
        label="Keep running after you close the window"
        value={settings.closeToTray}
        disabled={disabled}
        items={[
          { value: "whileActive", label: "While in use", description: "Keeps running in the tray while you stream or watch" },
          { value: "always", label: "Always", description: "Always keeps running in the tray" },
        ]}
        onChange={(value) => void holder.save({ closeToTray: value as PageSettings["closeToTray"] })}
      />
    </Card>
  );
}
