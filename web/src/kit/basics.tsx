// The kit's simple blocks: cards, notice cards, buttons, status badges, key caps, progress bars, person lines
// and collapsible sections.
import type { ComponentChildren, Ref } from "preact";
import { useState } from "preact/hooks";
import { isBlank, withoutBidiControls } from "../text/text";
import { Icon, type IconName, Spinner } from "./icons";
import { useId } from "./ids";

function Heading({ level, id, class: cls, children }: { level: number; id?: string; class?: string; children: ComponentChildren }) {
  const Tag = `h${Math.min(Math.max(level, 1), 6)}` as "h2";
  return (
    <Tag id={id} class={cls}>
      {children}
    </Tag>
  );
}

export function Card(props: {
  title?: string;
  level?: number;
  aside?: ComponentChildren;
  label?: string;
  children?: ComponentChildren;
  class?: string;
}) {
  const id = useId("card");
  return (
    <section
      class={`card ${props.class ?? ""}`}
      aria-labelledby={props.title ? id : undefined}
      aria-label={props.title ? undefined : props.label}
    >
      {props.title && (
        <div class="card-head">
          <Heading level={props.level ?? 2} id={id} class="card-title">
            {props.title}
          </Heading>
          {props.aside}
        </div>
      )}
      {props.children}
    </section>
  );
}

export type Tone = "info" | "warning" | "danger";
const TONE_PREFIX: Record<Tone, string> = { info: "", warning: "Warning: ", danger: "Problem: " };

export function NoticeCard(props: {
  title: string;
  tone: Tone;
  announce?: "polite" | "assertive" | "none";
  level?: number;
  children?: ComponentChildren;
  actions?: ComponentChildren;
  onDismiss?: () => void;
  dismissRef?: Ref<HTMLButtonElement>;
}) {
  const id = useId("notice");
  const announce = props.announce ?? (props.tone === "danger" ? "assertive" : "polite");
  return (
    <section
      class="card notice"
      data-tone={props.tone}
      aria-labelledby={id}
      role={announce === "assertive" ? "alert" : announce === "polite" ? "status" : undefined}
    >
      <div class="card-head">
        <div class="row">
          {props.tone !== "info" && <Icon name="warning" />}
          <Heading level={props.level ?? 3} id={id} class="card-title">
            {TONE_PREFIX[props.tone] && <span class="sr-only">{TONE_PREFIX[props.tone]}</span>}
            {props.title}
          </Heading>
        </div>
        {props.onDismiss && (
          <button
            type="button"
            class="btn btn-icon"
            aria-label={`Dismiss: ${props.title}`}
            title="Dismiss"
            onClick={props.onDismiss}
            ref={props.dismissRef}
          >
            <Icon name="dismiss" />
          </button>
        )}
      </div>
      {props.children}
      {props.actions && <div class="row">{props.actions}</div>}
    </section>
  );
}

export function PrimaryButton(props: {
  text: string;
  icon?: IconName;
  variant?: "accent" | "danger";
  submit?: boolean;
  disabled?: boolean;
  busy?: boolean;
  onClick?: () => void;
  describedBy?: string;
  buttonRef?: Ref<HTMLButtonElement>;
  wide?: boolean;
}) {
  const busy = !!props.busy && !props.disabled;
  return (
    <button
      type={props.submit ? "submit" : "button"}
      class={`btn btn-${props.variant ?? "accent"} ${props.wide ? "btn-wide" : ""}`}
      disabled={props.disabled}
      aria-busy={busy ? "true" : undefined}
      aria-disabled={busy ? "true" : undefined}
      aria-describedby={props.describedBy}
      ref={props.buttonRef}
      onClick={(event) => {
        if (busy) {
          event.preventDefault();
          return;
        }
        props.onClick?.();
      }}
    >
      {busy ? <Spinner /> : props.icon && <Icon name={props.icon} />}
      {props.text}
    </button>
  );
}

export function Button(props: {
  text: string;
  icon?: IconName;
  disabled?: boolean;
  onClick?: () => void;
  describedBy?: string;
  buttonRef?: Ref<HTMLButtonElement>;
}) {
  return (
    <button
      type="button"
      class="btn"
      disabled={props.disabled}
      onClick={props.onClick}
      aria-describedby={props.describedBy}
      ref={props.buttonRef}
    >
      {props.icon && <Icon name={props.icon} />}
      {props.text}
    </button>
  );
}

export type BadgeStatus = "live" | "offline" | "pending" | "good" | "fair" | "poor";
const BADGE_WORD: Record<BadgeStatus, string> = {
  live: "Live",
  offline: "Offline",
  pending: "Pending",
  good: "Good",
  fair: "Fair",
  poor: "Poor",
};

export function StatusBadge({ status, detail }: { status: BadgeStatus; detail?: string }) {
  const word = BADGE_WORD[status];
  const connection = status === "good" || status === "fair" || status === "poor";
  return (
    <span class="badge" data-status={status}>
      <span class="dot" data-status={status} aria-hidden="true" />
      {connection && <span class="sr-only">Connection </span>}
      {detail ? `${word} · ${detail}` : word}
    </span>
  );
}

export function keyCapParts(shortcut: string): string[] {
  return shortcut
    .split("+")
    .map((part) => part.trim())
    .filter((part) => part !== "");
}

export function KeyCaps({ keys, shortcut }: { keys?: string[]; shortcut?: string }) {
  const parts = keys ?? keyCapParts(shortcut ?? "");
  if (parts.length === 0) return null;
  return (
    <span class="row">
      {parts.map((key, i) => (
        <>
          {i > 0 && "+"}
          <kbd class="kbd">{key}</kbd>
        </>
      ))}
    </span>
  );
}

export interface ProgressModel {
  max: number;
  value: number | null;
  text: string;
}

export function progressModel(value: number | null | undefined, max?: number, valueText?: string): ProgressModel {
  const top = typeof max === "number" && Number.isFinite(max) && max > 0 ? max : 100;
  if (value === null || value === undefined) return { max: top, value: null, text: valueText ?? "Working…" };
  const held = Math.min(Math.max(Number.isFinite(value) ? value : 0, 0), top);
  return { max: top, value: held, text: valueText ?? `${Math.round((held / top) * 100)}%` };
}

export function ProgressBar(props: {
  label: string;
  hideLabel?: boolean;
  value?: number | null;
  max?: number;
  valueText?: string;
  showValue?: boolean;
}) {
  const id = useId("progress");
  const model = progressModel(props.value, props.max, props.valueText);
  const showText = props.showValue || model.value === null;
  const fill = useRefCallback((el) => {
    if (el) el.style.width = model.value === null ? "100%" : `${(model.value / model.max) * 100}%`;
  });
  return (
    <div class="field">
      <div class="row">
        <span id={id} class={props.hideLabel ? "sr-only" : "grow text-label"}>
          {props.label}
        </span>
        {showText && <span class="text-label text-secondary">{model.text}</span>}
      </div>
      <div
        class="progress"
        role="progressbar"
        aria-labelledby={id}
        aria-valuemin={0}
        aria-valuemax={model.max}
        aria-valuenow={model.value ?? undefined}
        aria-valuetext={model.text}
      >
        <div class={`progress-fill ${model.value === null ? "animate-pulse" : ""}`} data-indeterminate={model.value === null} ref={fill} />
      </div>
    </div>
  );
}

// A ref callback that runs again on every render (for CSSOM writes: the policy bars style attributes).
function useRefCallback(apply: (el: HTMLElement | null) => void) {
  return (el: HTMLElement | null) => apply(el);
}

// The avatar letter: the first grapheme that is not white space or a format character, upper-cased; "?".
export function avatarLetter(name: string): string {
  for (const { segment } of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(name)) {
    if (!/^[\s\p{Cf}]+$/u.test(segment)) return segment.toUpperCase();
  }
  return "?";
}

export function displayedName(name: string): string {
  return isBlank(name) ? "Unnamed" : name;
}

export function nameTooltip(name: string): string {
  const stripped = withoutBidiControls(name);
  return isBlank(stripped) ? "Unnamed" : stripped;
}

export function PersonLine(props: {
  name: string;
  fingerprint: string;
  quality?: "good" | "fair" | "poor" | null;
  mixedScript?: boolean;
  children?: ComponentChildren;
}) {
  const nameId = useId("person");
  const markId = useId("mixed");
  const shown = displayedName(props.name);
  return (
    <div class="person" role="group" aria-labelledby={nameId} aria-describedby={props.mixedScript ? markId : undefined}>
      <span class="avatar" aria-hidden="true">
        {avatarLetter(props.name)}
      </span>
      <div class="grow stack">
        <bdi id={nameId} class="person-name" title={nameTooltip(props.name)}>
          {shown}
        </bdi>
        {props.mixedScript && (
          <span id={markId} class="row text-label text-secondary">
            <Icon name="warning" />
            Mixed scripts <span class="mono">{props.fingerprint}</span>
          </span>
        )}
      </div>
      {props.quality && <StatusBadge status={props.quality} />}
      {props.children}
    </div>
  );
}

export function Collapsible(props: {
  title: ComponentChildren;
  level?: number;
  defaultOpen?: boolean;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  children?: ComponentChildren;
}) {
  const [own, setOwn] = useState(!!props.defaultOpen);
  const open = props.open ?? own;
  const id = useId("collapsible");
  const toggle = () => {
    setOwn(!open);
    props.onOpenChange?.(!open);
  };
  return (
    <div class="stack">
      <Heading level={props.level ?? 3}>
        <button type="button" class="collapsible-trigger" aria-expanded={open} aria-controls={id} onClick={toggle}>
          <span class="chevron">
            <Icon name="chevronRight" />
          </span>
          {props.title}
        </button>
      </Heading>
      <div id={id} hidden={!open}>
        {props.children}
      </div>
    </div>
  );
}
