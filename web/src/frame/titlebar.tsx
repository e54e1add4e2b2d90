// The page's own title bar: the product mark and name, "Keep on top", "Minimize" and "Close"; the bar is the
// window's drag region.
import { useRef, useState } from "preact/hooks";
import { bridge } from "../contract/bridge";
import { Icon } from "../kit/icons";

export function TitleBar() {
  const [onTop, setOnTop] = useState(false);
  const inProgress = useRef(false);
  const toggleOnTop = () => {
    if (inProgress.current) return;
    inProgress.current = true;
    const wanted = !onTop;
    let call: Promise<void>;
    try {
      call = bridge().window.setAlwaysOnTop(wanted);
    } catch (error) {
      call = Promise.reject(error);
    }
    call.then(
      () => setOnTop(wanted),
      () => undefined,
    ).finally(() => {
      inProgress.current = false;
    });
  };
  const quietly = (op: () => Promise<void>) => () => {
    try {
      op().catch(() => undefined);
    } catch {
      // A window operation that fails changes nothing.
    }
  };
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0 || (event.target as Element).closest("button")) return;
    quietly(() => bridge().window.startDragging())();
  };
  return (
    <header class="titlebar" onMouseDown={onMouseDown} data-drag-region="true">
      <span class="titlebar-mark" aria-hidden="true" />
      <span class="titlebar-name" aria-hidden="true">
        Quillmere
      </span>
      <button type="button" class="btn btn-icon" aria-label="Keep on top" title="Keep on top" aria-pressed={onTop} onClick={toggleOnTop}>
        <Icon name={onTop ? "pinFilled" : "pin"} />
      </button>
      <button type="button" class="btn btn-icon" aria-label="Minimize" title="Minimize" onClick={quietly(() => bridge().window.minimize())}>
        <Icon name="minimize" />
      </button>
      <button type="button" class="btn btn-icon" aria-label="Close" title="Close" onClick={quietly(() => bridge().window.close())}>
        <Icon name="dismiss" />
      </button>
    </header>
  );
}
