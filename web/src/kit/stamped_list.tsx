// A long list whose rows are copies of one prepared row, each filled in place and kept by its key. Copying a
// ready element tree costs a fraction of creating, diffing and attaching its elements one by one through the
// renderer: a hundred rows of three to five elements were most of what a Settings build spent. The renderer owns
// the list element; this list owns the rows in it, and every row is in the page whatever is in view.
import { useLayoutEffect, useMemo, useRef } from "preact/hooks";

export interface StampedListProps<T> {
  class: string;
  label: string;
  items: readonly T[];
  // Unique among the items: a row keeps its element (and so its focus) while its key stays in the list.
  keyOf: (item: T, index: number) => string;
  // The prepared row, built once per list.
  row: () => HTMLElement;
  // Writes an item into a copy of the prepared row, or into the row it filled before when the items change
  // (a new array): it changes only what differs.
  fill: (row: HTMLElement, item: T) => void;
  // A click on a button inside a row, with that row's item.
  onButton: (item: T, button: HTMLButtonElement) => void;
}

export function StampedList<T>(props: StampedListProps<T>) {
  const list = useRef<HTMLUListElement>(null);
  const rows = useRef(new Map<string, HTMLElement>());
  const items = useRef(new WeakMap<Element, T>());
  const prepared = useMemo(props.row, []);
  useLayoutEffect(() => {
    const owner = list.current!;
    const next = new Map<string, HTMLElement>();
    // The first build goes in at once; later ones move, add and drop rows in place.
    const target: ParentNode = owner.firstChild === null ? document.createDocumentFragment() : owner;
    let at: ChildNode | null = target === owner ? owner.firstChild : null;
    for (const [index, item] of props.items.entries()) {
      const key = props.keyOf(item, index);
      const element = rows.current.get(key) ?? (prepared.cloneNode(true) as HTMLElement);
      props.fill(element, item);
      next.set(key, element);
      items.current.set(element, item);
      if (element === at) at = at.nextSibling;
      else target.insertBefore(element, at);
    }
    for (const [key, element] of rows.current) if (!next.has(key)) element.remove();
    if (target !== owner) owner.append(target);
    rows.current = next;
  }, [props.items]);
  const click = (event: MouseEvent) => {
    const button = (event.target as Element).closest("button");
    const row = button?.closest("li");
    const item = row?.parentElement === list.current ? items.current.get(row!) : undefined;
    if (button && item !== undefined) props.onButton(item, button);
  };
  // The row count is the style sheet's, for the list's own placeholder height while it is out of view.
  return <ul ref={list} class={`${props.class} stamped-list`} aria-label={props.label} style={{ "--rows": String(props.items.length) }} onClick={click} />;
}

// An element of `tag` with `className` and, when given, its text.
export function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const made = document.createElement(tag);
  made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

// A prepared row: a list entry holding a text element and, last, a plain button with its caption.
export function rowWithButton(rowClass: string, textTag: "span" | "bdi", textClass: string, caption: string): HTMLLIElement {
  const row = element("li", rowClass);
  const button = document.createElement("button");
  button.type = "button";
  button.className = "btn";
  button.textContent = caption;
  row.append(element(textTag, textClass), button);
  return row;
}

// Sets a text only when it differs, so a refill leaves an unchanged row alone.
export function writeText(node: Node, text: string): void {
  if (node.textContent !== text) node.textContent = text;
}
