// The toast list: a polite live region; each non-sticky toast dismisses itself after the duration, its timer
// stopped while hovered or focused; only the newest non-sticky toasts stay.
import { useEffect, useRef } from "preact/hooks";
import { Icon, type IconName } from "./icons";
import { PausableTimer, isSticky, overflowToasts } from "./toast_timer";

export interface ToastItem {
  id: string;
  message: string;
  tone?: "info" | "danger";
  icon?: IconName;
  action?: { label: string; run: () => void };
  sticky?: boolean;
}

function ToastView({ toast, duration, onDismiss }: { toast: ToastItem; duration: number; onDismiss: (id: string) => void }) {
  const timer = useRef<PausableTimer | null>(null);
  const element = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (isSticky(toast)) return;
    timer.current = new PausableTimer(duration, () => onDismiss(toast.id));
    if (element.current?.matches(":hover")) timer.current.setHovered(true);
    if (element.current?.contains(document.activeElement)) timer.current.setFocused(true);
    return () => timer.current?.cancel();
  }, [duration, toast.id]);
  const icon = toast.icon ?? (toast.tone === "danger" ? "warning" : undefined);
  const escape = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onDismiss(toast.id);
    }
  };
  return (
    <div
      ref={element}
      class="toast"
      data-tone={toast.tone ?? "info"}
      onPointerEnter={() => timer.current?.setHovered(true)}
      onPointerLeave={() => timer.current?.setHovered(false)}
      onFocusIn={() => timer.current?.setFocused(true)}
      onFocusOut={(event) => {
        if (!element.current?.contains(event.relatedTarget as Node | null)) timer.current?.setFocused(false);
      }}
    >
      {icon && <Icon name={icon} />}
      <span class="grow">
        {toast.tone === "danger" && <span class="sr-only">Error: </span>}
        {toast.message}
      </span>
      {toast.action && (
        <button type="button" class="btn" onClick={toast.action.run} onKeyDown={escape}>
          {toast.action.label}
        </button>
      )}
      <button type="button" class="btn btn-icon" aria-label="Dismiss" title="Dismiss" onClick={() => onDismiss(toast.id)} onKeyDown={escape}>
        <Icon name="dismiss" />
      </button>
    </div>
  );
}

export function ToastList(props: {
  label: string;
  toasts: ToastItem[];
  onDismiss: (id: string) => void;
  duration?: number;
  max?: number;
}) {
  const max = props.max ?? 3;
  const overflow = overflowToasts(props.toasts, max);
  useEffect(() => {
    for (const id of overflow) props.onDismiss(id);
  }, [overflow.join(" ")]);
  const shown = props.toasts.filter((toast) => !overflow.includes(toast.id));
  return (
    <div class="toasts" role="region" aria-label={props.label}>
      <div aria-live="polite" aria-relevant="additions" class="stack">
        {shown.map((toast) => (
          <ToastView key={toast.id} toast={toast} duration={props.duration ?? 5000} onDismiss={props.onDismiss} />
        ))}
      </div>
    </div>
  );
}
