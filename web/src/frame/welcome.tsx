// The first-run welcome form: a name, checked on the page, sent as "setName" and read back.
import { useEffect, useRef, useState } from "preact/hooks";
import { readSavedName, sendNodeCommand } from "../contract/contract";
import { Card, PrimaryButton } from "../kit/basics";
import { TextField } from "../kit/inputs";
import { checkDisplayName } from "./display_name";
import { WELCOME } from "./texts";

export function WelcomeForm({ onNamed }: { onNamed: (name: string) => void }) {
  const [text, setText] = useState("");
  const [submitted, setSubmitted] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveMessage, setSaveMessage] = useState<keyof typeof WELCOME.save | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);

  const check = checkDisplayName(text);
  const checkMessage = submitted && !check.ok ? WELCOME.check[check.reason] : null;

  const submit = async () => {
    if (saving) return;
    setSubmitted(true);
    setSaveMessage(null);
    if (!check.ok) {
      input.current?.focus();
      return;
    }
    setSaving(true);
    try {
      await sendNodeCommand({ type: "setName", name: check.name });
    } catch {
      setSaving(false);
      setSaveMessage("failed");
      input.current?.focus();
      return;
    }
    let saved: string | null;
    try {
      saved = await readSavedName();
    } catch {
      saved = check.name;
    }
    setSaving(false);
    if (saved === null) {
      setSaveMessage("unusable");
      input.current?.focus();
      return;
    }
    onNamed(saved);
  };

  return (
    <Card label="Welcome">
      <form
        class="stack"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <TextField
          label={WELCOME.label}
          value={text}
          onInput={(value) => {
            setText(value);
            setSaveMessage(null);
          }}
          error={checkMessage ?? (saveMessage ? WELCOME.save[saveMessage] : null)}
          readOnly={saving}
          autoComplete="nickname"
          spellCheck={false}
          inputRef={input}
        />
        {WELCOME.hints.map((hint) => (
          <p class="hint">{hint}</p>
        ))}
        <PrimaryButton text={saving ? WELCOME.saving : WELCOME.button} submit busy={saving} />
      </form>
    </Card>
  );
}
