// The viewers card: requests (allow, deny) and watching viewers (kick, kick and block, trust for sharing,
// copy fingerprint), with announcements of changes for screen readers.
import { useEffect, useRef, useState } from "preact/hooks";
import { Button, Card, Collapsible, PersonLine, PrimaryButton } from "../kit/basics";
import { ModalDialog } from "../kit/dialog";
import { Icon } from "../kit/icons";
import { useId } from "../kit/ids";
import { MenuButton } from "../kit/popups";
import type { StreamSideState, ViewerRow } from "../state/stream";
import type { StreamStore } from "../state/stream_store";
import { isolate } from "../text/text";
import {
  changesText,
  detailsLine,
  inviteUsesText,
  isFull,
  pathText,
  sectionHeading,
  timeWatched,
  viewerChanges,
  viewerName,
} from "./viewers_logic";

interface Note {
  text: string;
  count: number;
}

// A clock that ticks every second while the page is visible and catches up when it becomes visible again.
function useVisibleClock(active: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    let timer: ReturnType<typeof setInterval> | null = null;
    const run = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
      if (document.visibilityState === "hidden") return;
      setNow(Date.now());
      timer = setInterval(() => setNow(Date.now()), 1000);
    };
    run();
    document.addEventListener("visibilitychange", run);
    return () => {
      if (timer !== null) clearInterval(timer);
      document.removeEventListener("visibilitychange", run);
    };
  }, [active]);
  return now;
}

export async function writeClipboard(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) throw new Error("clipboard unavailable");
  await navigator.clipboard.writeText(text);
}

export function ViewersCard({ store, state, announceJoins }: { store: StreamStore; state: StreamSideState; announceJoins: boolean }) {
  const status = state.status;
  const live = status.state === "live";
  const rows = state.viewers;
  const requests = rows.filter((row) => row.state === "pending");
  const watching = rows.filter((row) => row.state === "watching");
  const full = isFull(status);
  const [open, setOpen] = useState(live);
  const [note, setNote] = useState<Note | null>(null);
  const [trusted, setTrusted] = useState<Set<string>>(new Set());
  const period = useRef(0);
  const [target, setTarget] = useState<ViewerRow | null>(null);
  const targetButton = useRef<HTMLElement | null>(null);
  const lists = useRef<HTMLDivElement>(null);
  const focusInside = useRef(false);
  const previous = useRef<ViewerRow[]>(rows);
  const focusListsAfterClose = useRef(false);
  // After the dialog has put focus back (a layout effect), a confirmed block moves it to the lists instead:
  // the row is about to disappear.
  useEffect(() => {
    if (target === null && focusListsAfterClose.current) {
      focusListsAfterClose.current = false;
      lists.current?.focus();
    }
  }, [target]);
  const announce = (text: string) => setNote((current) => ({ text, count: (current?.count ?? 0) + 1 }));

  useEffect(() => {
    if (live) setOpen(true);
    else {
      period.current++;
      setTrusted(new Set());
    }
  }, [live]);

  useEffect(() => {
    const before = previous.current;
    previous.current = rows;
    if (before === rows) return;
    if (!live) {
      setNote(null);
    } else {
      const text = changesText(viewerChanges(before, rows, announceJoins));
      if (text) announce(text);
    }
    if (focusInside.current && (document.activeElement === document.body || document.activeElement === null)) lists.current?.focus();
  }, [rows]);

  const trust = async (row: ViewerRow) => {
    const madeIn = period.current;
    if (!(await store.send({ type: "trustForSharing", viewerId: row.id }))) return;
    if (madeIn !== period.current) return;
    setTrusted((set) => new Set(set).add(row.id));
    announce(`${isolate(viewerName(row.name))} can now pass your stream on to other viewers.`);
  };
  const copyFingerprint = (row: ViewerRow) =>
    writeClipboard(row.fingerprint).then(
      () => announce("Fingerprint copied."),
      () => announce("Couldn't copy the fingerprint. Try again."),
    );

  const clock = useVisibleClock(watching.some((row) => row.watchingSinceMs !== null));
  return (
    <Card label="Viewers">
      <Collapsible title={sectionHeading(rows)} level={2} open={open} onOpenChange={setOpen}>
        <div
          ref={lists}
          tabIndex={-1}
          class="stack"
          onFocusIn={() => (focusInside.current = true)}
          onFocusOut={(event) => {
            if (event.relatedTarget && !lists.current?.contains(event.relatedTarget as Node)) focusInside.current = false;
          }}
        >
          {rows.length === 0 && <p class="text-secondary">{live ? "No one is watching yet. Share your invite in Discord." : "Go live to see who's watching."}</p>}
          {requests.length > 0 && (
            <ul class="list" aria-label="Requests">
              {requests.map((row) => (
                <RequestEntry key={row.id} row={row} full={full} status={status} store={store} />
              ))}
            </ul>
          )}
          {watching.length > 0 && (
            <ul class="list" aria-label="Watching">
              {watching.map((row) => (
                <li key={row.id} class="list-entry">
                  <PersonLine name={withoutControls(row.name)} fingerprint={row.fingerprint} quality={row.quality} mixedScript={row.mixedScriptName}>
                    {pathText(row.path) && <span class="text-label text-secondary">{pathText(row.path)}</span>}
                    {row.watchingSinceMs !== null && (
                      <span class="text-label">
                        <span class="sr-only">Watching for </span>
                        {timeWatched(clock, row.watchingSinceMs)}
                      </span>
                    )}
                    <MenuButton
                      label={`Actions for ${viewerName(row.name)}`}
                      buttonRef={(el) => {
                        if (target?.id === row.id && el) targetButton.current = el;
                      }}
                      items={[
                        {
                          label: trusted.has(row.id) ? "Trusted for sharing" : "Trust for sharing",
                          icon: "checkmark",
                          disabled: trusted.has(row.id),
                          onSelect: () => void trust(row),
                        },
                        { label: "Kick", icon: "dismiss", onSelect: () => void store.send({ type: "kick", viewerId: row.id }) },
                        {
                          label: "Kick & block",
                          icon: "warning",
                          danger: true,
                          onSelect: () => {
                            targetButton.current = document.activeElement as HTMLElement | null;
                            setTarget(row);
                          },
                        },
                        { label: "Copy fingerprint", icon: "copy", onSelect: () => void copyFingerprint(row) },
                      ]}
                    />
                  </PersonLine>
                  <span class="details">{detailsLine(row)}</span>
                </li>
              ))}
            </ul>
          )}
        </div>
      </Collapsible>
      <div role="status" aria-label="Viewer activity" class="sr-only">
        {note && <span key={note.count}>{note.text}</span>}
      </div>
      <ModalDialog
        open={target !== null}
        onOpenChange={(isOpen) => !isOpen && setTarget(null)}
        title="Kick and block?"
        returnFocusTo={targetButton}
      >
        {target && (
          <>
            <p>
              {isolate(viewerName(target.name))} · <span class="mono">{target.fingerprint}</span> is removed now and can't join this or any
              future stream from this PC.
            </p>
            <div class="dialog-actions">
              <Button text="Cancel" onClick={() => setTarget(null)} />
              <PrimaryButton
                text="Kick & block"
                variant="danger"
                onClick={() => {
                  const row = target;
                  focusListsAfterClose.current = true;
                  setTarget(null);
                  void store.send({ type: "kickAndBlock", viewerId: row.id });
                }}
              />
            </div>
          </>
        )}
      </ModalDialog>
    </Card>
  );
}

function withoutControls(name: string): string {
  return viewerName(name) === "Unnamed" ? "" : viewerName(name);
}

function RequestEntry({ row, full, status, store }: { row: ViewerRow; full: boolean; status: StreamSideState["status"]; store: StreamStore }) {
  const lineId = useId("request-line");
  const fullId = useId("request-full");
  const uses = inviteUsesText(row.inviteUses);
  return (
    <li class="list-entry">
      <p id={lineId}>
        <bdi>{viewerName(row.name)}</bdi> · <span class="mono">{row.fingerprint}</span> wants to watch
      </p>
      <div class="row">
        <span class="badge">{row.seenBefore ? "Seen before" : "New person"}</span>
        {uses && <span class="badge">{uses}</span>}
        {row.mixedScriptName && (
          <span class="badge">
            <Icon name="warning" />
            Mixed scripts
          </span>
        )}
        {row.joinedVia === "discord" && <span class="badge">From Discord</span>}
      </div>
      <div class="row">
        <PrimaryButton
          text="Allow"
          icon="checkmark"
          disabled={full}
          describedBy={full ? `${lineId} ${fullId}` : lineId}
          onClick={() => void store.send({ type: "allow", viewerId: row.id })}
        />
        <Button text="Deny" icon="dismiss" describedBy={lineId} onClick={() => void store.send({ type: "deny", viewerId: row.id })} />
      </div>
      {full && (
        <p id={fullId} class="hint">
          Your stream is full ({status.viewers} of {status.viewerCap}).
        </p>
      )}
    </li>
  );
}
