// The switch, the slider and the text field.
import type { Ref } from "preact";
import { Icon } from "./icons";
import { useId } from "./ids";

export function Switch(props: {
  label: string;
  hideLabel?: boolean;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  description?: string;
  buttonRef?: Ref<HTMLButtonElement>;
}) {
  const labelId = useId("switch-label");
  const descriptionId = useId("switch-description");
  return (
    <div class="stack">
      <div class="switch-row">
        <button
          type="button"
          role="switch"
          class="switch"
          aria-checked={props.checked}
          aria-labelledby={labelId}
          aria-describedby={props.description ? descriptionId : undefined}
          disabled={props.disabled}
          ref={props.buttonRef}
          onClick={() => props.onChange(!props.checked)}
        />
        <span id={labelId} class={props.hideLabel ? "sr-only" : "grow"}>
          {props.label}
        </span>
        <span class="text-label text-secondary" aria-hidden="true">
          {props.checked ? "On" : "Off"}
        </span>
      </div>
      {props.description && (
        <span id={descriptionId} class="hint">
          {props.description}
        </span>
      )}
    </div>
  );
}

export function Slider(props: {
  label: string;
  hideLabel?: boolean;
  value: number;
  onInput: (value: number) => void;
  onCommit: (value: number) => void;
  min?: number;
  max?: number;
  step?: number;
  format?: (value: number) => string;
  disabled?: boolean;
}) {
  const labelId = useId("slider-label");
  const written = props.format ? props.format(props.value) : String(props.value);
  return (
    <div class="field">
      <span id={labelId} class={props.hideLabel ? "sr-only" : "text-label text-secondary"}>
        {props.label}
      </span>
      <div class="row">
        <input
          type="range"
          aria-labelledby={labelId}
          min={props.min ?? 0}
          max={props.max ?? 100}
          step={props.step ?? 1}
          value={props.value}
          aria-valuetext={written}
          disabled={props.disabled}
          onInput={(event) => props.onInput(Number((event.currentTarget as HTMLInputElement).value))}
          onChange={(event) => props.onCommit(Number((event.currentTarget as HTMLInputElement).value))}
        />
        <span class="text-label" aria-hidden="true">
          {written}
        </span>
      </div>
    </div>
  );
}

export function TextField(props: {
  label: string;
  hideLabel?: boolean;
  value: string;
  onInput: (value: string) => void;
  onSubmit?: () => void;
  hint?: string;
  error?: string | null;
  maxLength?: number;
  placeholder?: string;
  required?: boolean;
  disabled?: boolean;
  readOnly?: boolean;
  spellCheck?: boolean;
  autoComplete?: string;
  inputRef?: Ref<HTMLInputElement>;
}) {
  const id = useId("field");
  const hintId = useId("field-hint");
  const errorId = useId("field-error");
  const describedBy = [props.hint ? hintId : "", props.error ? errorId : ""].filter(Boolean).join(" ") || undefined;
  return (
    <div class="field">
      <label for={id} class={props.hideLabel ? "sr-only" : ""}>
        {props.label}
      </label>
      <input
        id={id}
        class="input"
        ref={props.inputRef}
        value={props.value}
        maxLength={props.maxLength}
        placeholder={props.placeholder}
        required={props.required}
        disabled={props.disabled}
        readOnly={props.readOnly}
        spellcheck={props.spellCheck ?? false}
        autocomplete={props.autoComplete ?? "off"}
        aria-invalid={props.error ? "true" : undefined}
        aria-describedby={describedBy}
        onInput={(event) => props.onInput((event.currentTarget as HTMLInputElement).value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.isComposing && props.onSubmit) {
            event.preventDefault();
            props.onSubmit();
          }
        }}
      />
      {props.hint && (
        <span id={hintId} class="hint">
          {props.hint}
        </span>
      )}
      <div role="status" aria-live="polite">
        {props.error && (
          <span id={errorId} class="error-line">
            <Icon name="warning" />
            {props.error}
          </span>
        )}
      </div>
    </div>
  );
}
