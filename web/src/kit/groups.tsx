// The choice group (radio buttons) and the tab list: one Tab stop, arrow keys that move and choose.
import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import { Icon, type IconName } from "./icons";
import { type RovingKind, rovingTarget, tabStop } from "./roving";
import { useId } from "./ids";

interface GroupItem {
  value: string;
  label: string;
  icon?: IconName;
  disabled?: boolean;
  description?: string;
  panelId?: string;
  visual?: ComponentChildren;
}

function RovingGroup(props: {
  kind: RovingKind;
  label: string;
  items: GroupItem[];
  value: string | null;
  onChange: (value: string) => void;
  disabled?: boolean;
  idPrefix?: string;
}) {
  const root = useRef<HTMLDivElement>(null);
  const prefix = useId(props.idPrefix ?? "group");
  const items = props.items.map((item) => ({ ...item, disabled: item.disabled || props.disabled }));
  const stop = tabStop(items, props.value);
  const onKeyDown = (event: KeyboardEvent, current: string) => {
    const target = rovingTarget(props.kind, items, current, event);
    if (target === null) return;
    event.preventDefault();
    root.current?.querySelector<HTMLElement>(`[data-value="${CSS.escape(target)}"]`)?.focus();
    if (target !== props.value) props.onChange(target);
  };
  const tabs = props.kind === "tabs";
  return (
    <div ref={root} class="tabs" role={tabs ? "tablist" : "radiogroup"} aria-label={props.label}>
      {items.map((item) => {
        const checked = item.value === props.value;
        const descriptionId = `${prefix}-${item.value}-description`;
        return (
          <button
            type="button"
            class="tab"
            role={tabs ? "tab" : "radio"}
            id={tabs ? `${prefix}-${item.value}` : undefined}
            data-value={item.value}
            aria-selected={tabs ? checked : undefined}
            aria-checked={tabs ? undefined : checked}
            aria-controls={item.panelId}
            aria-describedby={item.description ? descriptionId : undefined}
            disabled={item.disabled}
            tabIndex={item.value === stop ? 0 : -1}
            onClick={() => !item.disabled && item.value !== props.value && props.onChange(item.value)}
            onKeyDown={(event) => onKeyDown(event, item.value)}
          >
            {item.visual}
            {!tabs && checked ? <Icon name="checkmark" /> : item.icon && <Icon name={item.icon} />}
            {item.label}
            {item.description && (
              <span id={descriptionId} class="sr-only">
                {item.description}
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}

export function ChoiceGroup(props: {
  label: string;
  items: GroupItem[];
  value: string | null;
  onChange: (value: string) => void;
  disabled?: boolean;
}) {
  return <RovingGroup kind="choice" {...props} />;
}

export function TabList(props: {
  label: string;
  tabs: GroupItem[];
  value: string;
  onChange: (value: string) => void;
  idPrefix?: string;
}) {
  return <RovingGroup kind="tabs" label={props.label} items={props.tabs} value={props.value} onChange={props.onChange} idPrefix={props.idPrefix} />;
}
