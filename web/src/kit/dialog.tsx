// The modal dialog: an overlay, the title, a close button, the description and the content; focus is
// trapped inside while it is open, Escape and the close button close it, and on closing focus goes back to
// the element that had it when the dialog opened (when it is still in the page and not the body), else to
// the element the caller named.
import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { Icon } from "./icons";
import { useId } from "./ids";

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])';

export function returnFocus(remembered: Element | null, fallback: HTMLElement | null | undefined): void {
  const doc = remembered?.ownerDocument ?? fallback?.ownerDocument;
  if (remembered instanceof HTMLElement && remembered.isConnected && remembered !== doc?.body) {
    remembered.focus();
  } else if (fallback?.isConnected) {
    fallback.focus();
  }
}

export function ModalDialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: string;
  returnFocusTo?: RefObject<HTMLElement>;
  dismissable?: boolean;
  children?: ComponentChildren;
}) {
  const titleId = useId("dialog-title");
  const descriptionId = useId("dialog-description");
  const dialog = useRef<HTMLDivElement>(null);
  const remembered = useRef<Element | null>(null);
  const wasOpen = useRef(false);

  useLayoutEffect(() => {
    if (props.open && !wasOpen.current) {
      remembered.current = document.activeElement;
      wasOpen.current = true;
      const first = dialog.current?.querySelector<HTMLElement>(FOCUSABLE);
      (first ?? dialog.current)?.focus();
    } else if (!props.open && wasOpen.current) {
      wasOpen.current = false;
      returnFocus(remembered.current, props.returnFocusTo?.current);
      remembered.current = null;
    }
  }, [props.open]);

  useEffect(
    () => () => {
      if (wasOpen.current) returnFocus(remembered.current, props.returnFocusTo?.current);
    },
    [],
  );

  if (!props.open) return null;
  const close = () => {
    if (props.dismissable !== false) props.onOpenChange(false);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close();
      return;
    }
    if (event.key !== "Tab" || !dialog.current) return;
    const items = Array.from(dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE));
    if (items.length === 0) return event.preventDefault();
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };
  return (
    <div class="overlay" onMouseDown={(event) => event.target === event.currentTarget && close()}>
      <div
        ref={dialog}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={props.description ? descriptionId : undefined}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <div class="dialog-head">
          <h2 id={titleId} class="dialog-title">
            {props.title}
          </h2>
          <button type="button" class="btn btn-icon" aria-label="Close" title="Close" onClick={close}>
            <Icon name="dismiss" />
          </button>
        </div>
        {props.description && (
          <p id={descriptionId} class="text-secondary">
            {props.description}
          </p>
        )}
        {props.children}
      </div>
    </div>
  );
}
