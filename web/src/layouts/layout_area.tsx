// The tile side of the Watching card: each row's tile controls, the layout picker with its four presets, and
// the "Saved layouts" section.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { appCommand, errorCode } from "../contract/contract";
import { Button, Collapsible, PrimaryButton } from "../kit/basics";
import { ModalDialog } from "../kit/dialog";
import { ChoiceGroup } from "../kit/groups";
import { Slider, Switch, TextField } from "../kit/inputs";
import type { WatchRow } from "../watch/rows";
import { unnamed } from "../watch/texts";
import type { WatchSideState } from "../watch/watch";
import type { WatchStore } from "../watch/watch_store";
import {
  type Layout,
  type Rect,
  type SavedLayout,
  applySaved,
  arrangementToSave,
  currentPreset,
  presetLayout,
  presetRects,
  presetsFor,
  savedRects,
  stageOrder,
  thumbnailRects,
} from "./layout";
import { caseless, checkLayoutName } from "./layout_name";
import { MAX_SAVED, NAME_REASON_TEXTS, PRESET_TEXTS, forText, readSavedLayouts, savedErrorText } from "./saved";

export function Thumbnail({ rects, numbered }: { rects: (Rect | null)[]; numbered: boolean }) {
  return (
    <svg class="thumb" width="64" height="36" viewBox="0 0 64 36" aria-hidden="true" focusable="false">
      {thumbnailRects(rects, numbered).map((r) => (
        <g>
          <rect x={r.x} y={r.y} width={r.w} height={r.h} rx="2" fill="none" stroke="currentColor" stroke-width="1" />
          {r.label && (
            <text x={r.label.x} y={r.label.y} font-size={r.label.size} text-anchor="middle" dominant-baseline="central" fill="currentColor">
              {r.label.text}
            </text>
          )}
        </g>
      ))}
    </svg>
  );
}

export function TileControls({ store, row }: { store: WatchStore; row: WatchRow }) {
  // What the user drags shows until a "watching" event brings a different volume.
  const [dragged, setDragged] = useState({ value: row.volume, from: row.volume });
  const volume = dragged.from === row.volume ? dragged.value : row.volume;
  const setVolume = (value: number) => setDragged({ value, from: row.volume });
  const name = unnamed(row.streamerName);
  const canPop = row.poppedOut || row.state === "watching" || row.state === "reconnecting";
  return (
    <div role="group" aria-label={`Controls for ${name}`} class="stack">
      <Switch label="Sound" checked={!row.muted} onChange={(on) => void store.send({ type: "setTileMuted", watchId: row.watchId, muted: !on })} />
      <Switch
        label="Focus"
        checked={row.focused}
        onChange={(on) => void store.send({ type: "focusTile", watchId: on ? row.watchId : null })}
      />
      <Slider
        label="Volume"
        value={volume}
        format={(v) => `${v}%`}
        disabled={row.muted}
        onInput={setVolume}
        onCommit={(v) => {
          setVolume(v);
          void store.send({ type: "setTileVolume", watchId: row.watchId, percent: Math.min(Math.max(Math.round(v), 0), 100) });
        }}
      />
      {canPop && (
        <div class="row">
          <button
            type="button"
            class="btn"
            onClick={() => void store.send({ type: row.poppedOut ? "popInTile" : "popOutTile", watchId: row.watchId })}
          >
            {row.poppedOut ? "Put back" : "Pop out"}
            <span class="sr-only">
              {" "}
              <bdi>{name}</bdi>
            </span>
          </button>
        </div>
      )}
    </div>
  );
}

// Sets the layout at once and sends it; a refused send puts back the one before, if nothing replaced it since.
export async function pickLayout(store: WatchStore, layout: Layout): Promise<void> {
  const previous = store.state.layout;
  store.dispatch({ type: "setLayout", layout });
  const ok = await store.send({ type: "setLayout", layout });
  if (!ok) store.dispatch({ type: "revertLayout", sent: layout, previous });
}

function LayoutPicker({ store, state }: { store: WatchStore; state: WatchSideState }) {
  const stage = stageOrder(state.rows);
  if (stage.length < 2) return <p class="hint">Layouts need two or more streams on the stage.</p>;
  const presets = presetsFor(stage.length);
  const current = currentPreset(state.layout, stage);
  const custom = current === null && state.layout !== null && state.layout.tiles.length > 0;
  return (
    <div class="stack">
      <ChoiceGroup
        label="Layout"
        value={current}
        items={presets.map((preset) => ({
          value: preset,
          label: PRESET_TEXTS[preset].label,
          description: PRESET_TEXTS[preset].description,
          visual: <Thumbnail rects={presetRects(preset, stage.length).map((p) => p.rect)} numbered={false} />,
        }))}
        onChange={(value) => {
          const preset = presets.find((p) => p === value);
          if (preset) void pickLayout(store, presetLayout(preset, stage));
        }}
      />
      {custom && <p class="hint">You arranged the streams yourself.</p>}
    </div>
  );
}

type ListState =
  | { kind: "loading" }
  | { kind: "unavailable" }
  | { kind: "failed" }
  | { kind: "ready"; layouts: SavedLayout[] };

function SavedLayouts({ store, state }: { store: WatchStore; state: WatchSideState }) {
  const [list, setList] = useState<ListState>({ kind: "loading" });
  const [name, setName] = useState("");
  const [fieldError, setFieldError] = useState<string | null>(null);
  const [alert, setAlert] = useState("");
  const [status, setStatus] = useState("");
  const [replacing, setReplacing] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<SavedLayout | null>(null);
  const inFlight = useRef(false);
  const counter = useRef(0);
  const alive = useRef(true);
  const field = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const focusAfter = useRef<{ name: string | null } | null>(null);
  const rows = state.rows;
  const unavailable = list.kind === "unavailable";
  const noWatch = rows.length === 0;

  useEffect(() => {
    void load();
    return () => {
      alive.current = false;
    };
  }, []);

  useLayoutEffect(() => {
    if (!focusAfter.current) return;
    const target = focusAfter.current.name;
    focusAfter.current = null;
    const button = target === null ? null : Array.from(listRef.current?.querySelectorAll<HTMLElement>("[data-delete]") ?? []).find((b) => b.dataset.delete === target);
    (button ?? field.current)?.focus();
  });

  // One operation at a time; a reply counts only while it belongs to the latest operation.
  const run = async (command: Record<string, unknown> & { type: string }): Promise<{ ok: true; layouts: SavedLayout[] } | { ok: false; code: string }> => {
    if (inFlight.current) {
      setAlert(savedErrorText("busy"));
      return { ok: false, code: "busy-local" };
    }
    inFlight.current = true;
    const n = ++counter.current;
    setAlert("");
    setStatus("");
    try {
      const reply = await appCommand(command, "layouts");
      if (!alive.current || n !== counter.current) return { ok: false, code: "stale" };
      const layouts = readSavedLayouts(reply.layouts);
      setList({ kind: "ready", layouts });
      return { ok: true, layouts };
    } catch (error) {
      const code = errorCode(error);
      if (alive.current && n === counter.current && code === "notAvailable") setList({ kind: "unavailable" });
      return { ok: false, code: alive.current && n === counter.current ? code : "stale" };
    } finally {
      inFlight.current = false;
    }
  };

  const load = async () => {
    if (!inFlight.current) setList((current) => (current.kind === "unavailable" ? current : { kind: "loading" }));
    const result = await run({ type: "listLayouts" });
    if (result.ok || result.code === "stale" || result.code === "busy-local" || result.code === "notAvailable") return;
    setList({ kind: "failed" });
    if (result.code === "busy") setAlert(savedErrorText("busy"));
  };

  const shown = list.kind === "ready" ? list.layouts : [];

  const save = async (cleaned: string, replace: boolean) => {
    const layout = arrangementToSave(cleaned, store.state.rows, store.state.layout);
    const result = await run({ type: "saveLayout", layout, replace });
    if (result.ok) {
      setName("");
      setStatus(`Saved ${cleaned}.`);
      return;
    }
    if (result.code === "stale" || result.code === "busy-local" || result.code === "notAvailable") return;
    if (result.code === "nameTaken" && !replace) setReplacing(cleaned);
    else if (result.code === "invalidInput") setFieldError(NAME_REASON_TEXTS.notAllowed);
    else setAlert(savedErrorText(result.code as never));
  };

  const submit = () => {
    if (unavailable || noWatch) return;
    const checked = checkLayoutName(name);
    if (!checked.ok) {
      setFieldError(NAME_REASON_TEXTS[checked.reason]);
      field.current?.focus();
      return;
    }
    if (shown.some((l) => caseless(l.name) === caseless(checked.name))) return setReplacing(checked.name);
    if (shown.length >= MAX_SAVED) return setAlert(savedErrorText("full"));
    void save(checked.name, false);
  };

  const remove = async (layout: SavedLayout) => {
    setDeleting(null);
    const names = shown.map((l) => l.name);
    const at = names.indexOf(layout.name);
    const neighbour = names[at + 1] ?? names[at - 1] ?? null;
    const result = await run({ type: "deleteLayout", name: layout.name });
    if (result.ok) {
      setStatus(`Deleted ${layout.name}.`);
      focusAfter.current = { name: neighbour };
    } else if (result.code === "notFound") {
      setAlert(savedErrorText("notFound"));
      focusAfter.current = { name: neighbour };
      const reload = await run({ type: "listLayouts" });
      if (!reload.ok && reload.code !== "stale" && reload.code !== "notAvailable") setList({ kind: "failed" });
    } else if (result.code !== "stale" && result.code !== "busy-local" && result.code !== "notAvailable") {
      setAlert(savedErrorText(result.code as never));
    }
  };

  return (
    <div class="stack">
      {list.kind === "loading" && <p class="text-secondary">Loading…</p>}
      {list.kind === "unavailable" && <p class="text-secondary">Saved layouts aren't available in this version yet.</p>}
      {list.kind === "failed" && (
        <div class="stack">
          <p>Couldn't load your saved layouts.</p>
          <div class="row">
            <Button text="Try again" icon="arrowClockwise" onClick={() => void load()} />
          </div>
        </div>
      )}
      {list.kind === "ready" && list.layouts.length === 0 && <p class="text-secondary">No saved layouts yet.</p>}
      {list.kind === "ready" && list.layouts.length > 0 && (
        <ul ref={listRef} class="list stack" aria-label="Saved layouts">
          {list.layouts.map((layout) => (
            <li class="list-entry row">
              <Thumbnail rects={savedRects(layout)} numbered />
              <div class="grow stack">
                <bdi>{layout.name}</bdi>
                <span class="hint">{forText(layout.size, rows.length)}</span>
              </div>
              <button
                type="button"
                class="btn"
                disabled={layout.size !== rows.length}
                onClick={() => {
                  const applied = applySaved(layout, store.state.rows);
                  if (!applied) return;
                  setAlert("");
                  setStatus(`Using ${layout.name}.`);
                  void pickLayout(store, applied);
                }}
              >
                Use
                <span class="sr-only">
                  {" "}
                  <bdi>{layout.name}</bdi>
                </span>
              </button>
              <button type="button" class="btn" data-delete={layout.name} onClick={() => setDeleting(layout)}>
                Delete
                <span class="sr-only">
                  {" "}
                  <bdi>{layout.name}</bdi>
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <TextField
        label="Name"
        hint="Save how the streams are arranged now."
        value={name}
        error={fieldError}
        disabled={unavailable}
        maxLength={256}
        inputRef={field}
        onInput={(value) => {
          setName(value);
          setFieldError(null);
        }}
        onSubmit={submit}
      />
      <div class="row">
        <PrimaryButton text="Save layout" disabled={unavailable || noWatch} onClick={submit} />
      </div>
      {noWatch && <p class="hint">Watch a stream first.</p>}
      <div role="alert" aria-label="Saved layouts error" class="error-line">
        {alert}
      </div>
      <div role="status" aria-label="Saved layouts status">
        {status}
      </div>
      <ModalDialog
        open={replacing !== null}
        onOpenChange={(open) => !open && setReplacing(null)}
        title="Replace this layout?"
        description={`You already have a layout called ${replacing ?? ""}.`}
      >
        <div class="dialog-actions">
          <Button text="Pick another name" onClick={() => setReplacing(null)} />
          <PrimaryButton
            text="Replace"
            onClick={() => {
              const target = replacing;
              setReplacing(null);
              if (target !== null) void save(target, true);
            }}
          />
        </div>
      </ModalDialog>
      <ModalDialog
        open={deleting !== null}
        onOpenChange={(open) => !open && setDeleting(null)}
        title="Delete this layout?"
        description={`This removes ${deleting?.name ?? ""} from your saved layouts.`}
      >
        <div class="dialog-actions">
          <Button text="Cancel" onClick={() => setDeleting(null)} />
          <PrimaryButton text="Delete" variant="danger" onClick={() => deleting && void remove(deleting)} />
        </div>
      </ModalDialog>
    </div>
  );
}

export function LayoutArea({ store, state }: { store: WatchStore; state: WatchSideState }) {
  const [open, setOpen] = useState(false);
  return (
    <div class="stack">
      <LayoutPicker store={store} state={state} />
      <Collapsible title="Saved layouts" open={open} onOpenChange={setOpen}>
        {open && <SavedLayouts store={store} state={state} />}
      </Collapsible>
    </div>
  );
}
