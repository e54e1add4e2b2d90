// The Watch tab: the invite form, the watch error, the "Watching" card with its entries, tiles and layouts,
// the read-out status line and the confirmation dialog. The store lives as long as the tab (which stays
// mounted while hidden).
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { Button, Card, PrimaryButton } from "../kit/basics";
import { Icon } from "../kit/icons";
import { useId } from "../kit/ids";
import { checkInvite } from "./invite";
import { ConfirmDialog } from "./confirm_dialog";
import { Entry, shownState } from "./entry";
import { INVITE_REASON_TEXTS, plain, stateWords, watchErrorText } from "./texts";
import { type WatchSideState, isFull, pendingConfirmation, retryOffered, watchEntries } from "./watch";
import { type WatchStore, createWatchStore } from "./watch_store";
import type { WatchStatus } from "./rows";
import { LayoutArea, TileControls } from "../layouts/layout_area";

export function useWatchState(store: WatchStore): WatchSideState {
  const [state, setState] = useState(store.state);
  useEffect(() => {
    setState(store.state);
    return store.subscribe(() => setState(store.state));
  }, [store]);
  return state;
}

type Reason = keyof typeof INVITE_REASON_TEXTS;

function AddCard({ store, full, inputRef }: { store: WatchStore; full: boolean; inputRef: { current: HTMLInputElement | null } }) {
  const [text, setText] = useState("");
  const [reason, setReason] = useState<{ reason: Reason; n: number } | null>(null);
  const inputId = useId("invite");
  const hintId = useId("invite-hint");
  const fullId = useId("invite-full");
  const show = (next: Reason) => setReason((current) => ({ reason: next, n: (current?.n ?? 0) + 1 }));
  const submit = (event: Event) => {
    event.preventDefault();
    if (full) return show("full");
    const checked = checkInvite(text);
    if (!checked.ok) return show(checked.reason);
    setText("");
    setReason(null);
    void store.send({ type: "addWatch", invite: checked.invite });
  };
  const invalid = reason !== null && reason.reason !== "full";
  return (
    <Card title="Add a stream">
      <form class="stack" noValidate onSubmit={submit}>
        <div class="field">
          <label for={inputId}>Invite</label>
          <span id={hintId} class="hint">
            Paste the invite link a friend shared in Discord.
          </span>
          <input
            id={inputId}
            ref={inputRef}
            class="input"
            value={text}
            placeholder="quillmere://join/…"
            autocomplete="off"
            autocapitalize="off"
            autocorrect="off"
            spellcheck={false}
            aria-invalid={invalid ? "true" : undefined}
            aria-describedby={hintId}
            onInput={(event) => {
              setText((event.currentTarget as HTMLInputElement).value);
              setReason(null);
            }}
          />
          <div role="alert" class="error-line" aria-label="Invite problem">
            {reason && <span key={reason.n}>{INVITE_REASON_TEXTS[reason.reason]}</span>}
          </div>
        </div>
        <div class="row">
          <PrimaryButton text="Add stream" submit describedBy={full ? fullId : undefined} />
        </div>
        {full && (
          <p id={fullId} class="hint">
            {INVITE_REASON_TEXTS.full}
          </p>
        )}
      </form>
    </Card>
  );
}

// `onConfirmation` is called whenever a confirmation to answer appears (a pasted invite or a link that reached
// this copy), so that the page shows this tab and the dialog is seen wherever the user was.
export function WatchSection({ onConfirmation }: { onConfirmation?: () => void } = {}) {
  const store = useMemo(() => createWatchStore(), []);
  useEffect(() => () => store.dispose(), []);
  const state = useWatchState(store);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const focusInputAfterClose = useRef(false);
  const pending = pendingConfirmation(state);
  const entries = watchEntries(state);
  const errorText = watchErrorText(state.error);
  const full = isFull(state);
  const pendingId = pending?.watchId ?? null;
  useEffect(() => {
    if (pendingId !== null) onConfirmation?.();
  }, [pendingId]);

  // After the dialog has put focus back (its layout effect), a Cancel moves it to the invite input.
  useLayoutEffect(() => {
    if (pending === null && focusInputAfterClose.current) {
      focusInputAfterClose.current = false;
      inputRef.current?.focus();
    }
  });

  const remove = (watchId: string) => {
    const ids = entries.map((e) => e.watchId);
    const at = ids.indexOf(watchId);
    const next = ids[at + 1] ?? ids[at - 1];
    const button = next ? listRef.current?.querySelector<HTMLElement>(`[data-remove="${next}"]`) : null;
    (button ?? inputRef.current)?.focus();
    store.dispatch({ type: "forget", watchId });
    void store.send({ type: "removeWatch", watchId });
  };

  const retry = async (status: WatchStatus) => {
    store.dispatch({ type: "retried", watchId: status.watchId });
    const ok = await store.send({ type: "confirmWatch", watchId: status.watchId, customRelayConsent: state.consent.get(status.watchId) ?? null });
    if (!ok) store.dispatch({ type: "unretried", watchId: status.watchId });
  };

  const watch = async (status: WatchStatus, host: string | null) => {
    store.dispatch({ type: "confirmed", watchId: status.watchId, relayHost: host });
    const ok = await store.send({ type: "confirmWatch", watchId: status.watchId, customRelayConsent: host });
    if (!ok) store.dispatch({ type: "unanswered", watchId: status.watchId });
  };

  const cancel = (status: WatchStatus) => {
    focusInputAfterClose.current = true;
    store.dispatch({ type: "forget", watchId: status.watchId });
    void store.send({ type: "removeWatch", watchId: status.watchId });
  };

  const announced = state.announcement ? entries.find((e) => e.watchId === state.announcement!.watchId) ?? null : null;
  const announcedStatus = state.announcement ? state.statuses.find((s) => s.watchId === state.announcement!.watchId) : undefined;
  const announcedText = announced
    ? plain(stateWords(shownState(announced), announced.name))
    : announcedStatus
      ? plain(stateWords(announcedStatus, announcedStatus.streamerName))
      : "";

  return (
    <>
      <AddCard store={store} full={full} inputRef={inputRef} />
      <div role="alert" aria-label="Watch error" class="error-line">
        {errorText && (
          <>
            <Icon name="warning" />
            {errorText}
          </>
        )}
      </div>
      <Card title={`Watching (${state.rows.length} of 4)`}>
        {entries.length === 0 ? (
          <p class="text-secondary">Paste an invite from Discord to watch a friend.</p>
        ) : (
          <ul ref={listRef} class="list stack" aria-label="Streams">
            {entries.map((entry) => (
              <Entry
                key={entry.watchId}
                entry={entry}
                retry={retryOffered(state, entry.status)}
                onRemove={() => remove(entry.watchId)}
                onRetry={() => entry.status && void retry(entry.status)}
              >
                {entry.row && <TileControls store={store} row={entry.row} />}
              </Entry>
            ))}
          </ul>
        )}
        {state.rows.length > 1 && <p class="hint">You hear the focused stream. Turn on Sound to hear another one too.</p>}
        <LayoutArea store={store} state={state} />
        {state.rows.length > 0 && (
          <div class="row">
            <Button text="Stop watching all" icon="stop" onClick={() => void store.send({ type: "leave" })} />
          </div>
        )}
      </Card>
      <div role="status" aria-label="Watch status" class="sr-only">
        {state.announcement && <span key={state.announcement.seq}>{announcedText}</span>}
      </div>
      <ConfirmDialog status={pending} errorText={errorText} returnFocusTo={inputRef} onWatch={watch} onCancel={cancel} />
    </>
  );
}
