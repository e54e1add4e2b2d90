// The select and the menu button: drop-downs that are not modal, closed by Escape, by a click outside and
// by choosing.
import type { Ref } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Icon, type IconName } from "./icons";
import { useId } from "./ids";

function useOutside(open: boolean, root: { current: HTMLElement | null }, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) close();
    };
    document.addEventListener("mousedown", onDown, true);
    return () => document.removeEventListener("mousedown", onDown, true);
  }, [open]);
}

function step(items: { disabled?: boolean }[], from: number, delta: number): number {
  for (let i = 1; i <= items.length; i++) {
    const at = (from + delta * i + items.length * 2) % items.length;
    if (!items[at]!.disabled) return at;
  }
  return from;
}

export interface SelectOption {
  value: string;
  label: string;
  icon?: IconName;
  disabled?: boolean;
}

export function Select(props: {
  label: string;
  hideLabel?: boolean;
  options: SelectOption[];
  value: string | null;
  onChange: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  describedBy?: string;
  buttonRef?: Ref<HTMLButtonElement>;
}) {
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement | null>(null);
  const labelId = useId("select-label");
  const valueId = useId("select-value");
  const listId = useId("select-list");
  const chosen = props.options.find((option) => option.value === props.value);
  const close = (focus = true) => {
    setOpen(false);
    if (focus) button.current?.focus();
  };
  useOutside(open, root, () => setOpen(false));
  useEffect(() => {
    if (props.disabled && open) setOpen(false);
  }, [props.disabled]);

  const choose = (option: SelectOption | undefined) => {
    if (!option || option.disabled) return;
    close();
    if (option.value !== props.value) props.onChange(option.value);
  };
  const openList = () => {
    const at = props.options.findIndex((option) => option.value === props.value);
    setHighlight(at >= 0 ? at : step(props.options, -1, 1));
    setOpen(true);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (!open) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        openList();
      }
      return;
    }
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      setHighlight(step(props.options, highlight, event.key === "ArrowDown" ? 1 : -1));
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      choose(props.options[highlight]);
    } else if (event.key === "Tab") {
      setOpen(false);
    }
  };
  return (
    <div class="field">
      <span id={labelId} class={props.hideLabel ? "sr-only" : "text-label text-secondary"}>
        {props.label}
      </span>
      <div class="select" ref={root}>
        <button
          type="button"
          class="btn select-button"
          ref={(el) => {
            button.current = el;
            if (typeof props.buttonRef === "function") props.buttonRef(el);
            else if (props.buttonRef) props.buttonRef.current = el;
          }}
          aria-haspopup="listbox"
          aria-expanded={open}
          aria-controls={open ? listId : undefined}
          aria-labelledby={`${labelId} ${valueId}`}
          aria-describedby={props.describedBy}
          aria-activedescendant={open ? `${listId}-${highlight}` : undefined}
          disabled={props.disabled}
          onClick={() => (open ? close() : openList())}
          onKeyDown={onKeyDown}
        >
          <span class="row">
            {chosen?.icon && <Icon name={chosen.icon} />}
            <span id={valueId} class={chosen ? "" : "text-secondary"}>{chosen ? chosen.label : (props.placeholder ?? "Select…")}</span>
          </span>
          <Icon name="chevronDown" />
        </button>
        {open && (
          <div class="popover popover-start" role="listbox" id={listId} aria-labelledby={labelId}>
            {props.options.map((option, i) => (
              <div
                id={`${listId}-${i}`}
                role="option"
                class="option"
                aria-selected={option.value === props.value}
                aria-disabled={option.disabled ? "true" : undefined}
                data-highlighted={i === highlight}
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => choose(option)}
                onMouseEnter={() => !option.disabled && setHighlight(i)}
              >
                <span class="row grow">
                  {option.icon && <Icon name={option.icon} />}
                  {option.label}
                </span>
                {option.value === props.value && <Icon name="checkmark" />}
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

export interface MenuItem {
  label: string;
  icon?: IconName;
  disabled?: boolean;
  danger?: boolean;
  onSelect: () => void;
}

export function MenuButton(props: { label: string; items: MenuItem[]; icon?: IconName; buttonRef?: Ref<HTMLButtonElement> }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement | null>(null);
  const menu = useRef<HTMLDivElement>(null);
  const menuId = useId("menu");
  useOutside(open, root, () => setOpen(false));
  // Focus moves into the menu as it is drawn, not after the next paint: a key pressed right after the click
  // (Escape, an arrow) must reach the menu, or the late focus would leave the menu open with focus inside.
  useLayoutEffect(() => {
    if (open) menu.current?.querySelector<HTMLElement>('[role="menuitem"]:not([aria-disabled="true"])')?.focus();
  }, [open]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const onMenuKey = (event: KeyboardEvent) => {
    const items = Array.from(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? []);
    const at = items.indexOf(document.activeElement as HTMLElement);
    const enabled = items.map((el) => ({ disabled: el.getAttribute("aria-disabled") === "true" }));
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      items[step(enabled, at, event.key === "ArrowDown" ? 1 : -1)]?.focus();
    } else if (event.key === "Tab") {
      setOpen(false);
    }
  };
  return (
    <div class="select" ref={root}>
      <button
        type="button"
        class="btn btn-icon"
        ref={(el) => {
          button.current = el;
          if (typeof props.buttonRef === "function") props.buttonRef(el);
          else if (props.buttonRef) props.buttonRef.current = el;
        }}
        aria-label={props.label}
        title={props.label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        onClick={() => setOpen(!open)}
      >
        <Icon name={props.icon ?? "moreHorizontal"} />
      </button>
      {open && (
        <div class="popover popover-end" role="menu" id={menuId} ref={menu} aria-label={props.label} onKeyDown={onMenuKey}>
          {props.items.map((item) => (
            <button
              type="button"
              role="menuitem"
              class={`menu-item ${item.danger ? "menu-item-danger" : ""}`}
              aria-disabled={item.disabled ? "true" : undefined}
              tabIndex={-1}
              onClick={() => {
                if (item.disabled) return;
                close();
                item.onSelect();
              }}
            >
              {item.icon && <Icon name={item.icon} />}
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
