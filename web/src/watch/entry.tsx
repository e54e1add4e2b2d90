// One entry of the Watch tab's list: the person line with Remove, the tile and key line, the state in words,
// the reconnection countdown, the path, Try again, and (for rows) the tile's controls.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { PersonLine } from "../kit/basics";
import { Icon } from "../kit/icons";
import type { WatchRow } from "./rows";
import { CANT_REACH_TIPS, type Words, countdownText, pathText, stateWords, unnamed } from "./texts";
import type { WatchEntry } from "./watch";

export function WordsView({ words }: { words: Words }) {
  return <>{words.map((part) => (typeof part === "string" ? part : <bdi>{part.name}</bdi>))}</>;
}

export function shownState(entry: WatchEntry) {
  if (entry.status) return entry.status;
  return { state: entry.row?.state ?? "connecting", message: null, requiredAppVersion: null, blocked: false } as const;
}

// Counts down once a second from the row's value; a new row object starts again from its value.
function Countdown({ row }: { row: WatchRow }) {
  const start = row.reconnectInS ?? 0;
  const [left, setLeft] = useState(start);
  useEffect(() => {
    setLeft(start);
    if (start <= 0) return;
    const timer = setInterval(() => {
      setLeft((value) => {
        if (value <= 1) clearInterval(timer);
        return Math.max(value - 1, 0);
      });
    }, 1000);
    return () => clearInterval(timer);
  }, [row]);
  return <p class="text-secondary">{countdownText(left)}</p>;
}

export function Entry(props: {
  entry: WatchEntry;
  retry: boolean;
  onRemove: () => void;
  onRetry: () => void;
  children?: ComponentChildren;
}) {
  const { entry } = props;
  const { row } = entry;
  const name = unnamed(entry.name);
  const shown = shownState(entry);
  const path = row ? pathText(row.path) : null;
  return (
    <li class="list-entry stack" data-watch-id={entry.watchId}>
      <PersonLine name={name} fingerprint={entry.fingerprint}>
        <button type="button" class="btn" data-remove={entry.watchId} onClick={props.onRemove}>
          <Icon name="dismiss" />
          Remove
          <span class="sr-only">
            {" "}
            <bdi>{name}</bdi>
          </span>
        </button>
      </PersonLine>
      <p class="row text-label text-secondary">
        {row?.tileNumber != null && (
          <span class="badge">
            <span class="sr-only">Tile </span>
            {row.tileNumber}
          </span>
        )}
        <span>
          Key <span class="mono">{entry.fingerprint}</span>
          {row?.poppedOut && " · In its own window"}
        </span>
      </p>
      {row?.captionsUnavailable && (
        <p class="row">
          <Icon name="warning" />
          The stage can't show this stream's name label. Check its key above.
        </p>
      )}
      <p>
        <WordsView words={stateWords(shown, entry.name)} />
      </p>
      {shown.state === "cantReachDirectly" && (
        <ul aria-label="Tips" class="stack">
          {CANT_REACH_TIPS.map((tip) => (
            <li>{tip}</li>
          ))}
        </ul>
      )}
      {row && row.state === "reconnecting" && row.reconnectInS !== null && <Countdown row={row} />}
      {path && (
        <p class="text-secondary">
          <WordsView words={path} />
        </p>
      )}
      {props.retry && (
        <div class="row">
          <button type="button" class="btn" onClick={props.onRetry}>
            <Icon name="arrowClockwise" />
            Try again
            <span class="sr-only">
              {" "}
              with <bdi>{name}</bdi>
            </span>
          </button>
        </div>
      )}
      {props.children}
    </li>
  );
}
