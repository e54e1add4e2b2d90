// The live flag: true while the last "streamStatus" had a state other than "offline"; false before any.
import { useEffect, useState } from "preact/hooks";
import { listenFor, onNodeEvent } from "../contract/contract";
import { isObject } from "../contract/vocabulary";

export function liveFromEvent(current: boolean, event: unknown): boolean {
  if (!isObject(event) || event.type !== "streamStatus" || typeof event.state !== "string") return current;
  if (!["offline", "starting", "live", "stopping"].includes(event.state)) return current;
  return event.state !== "offline";
}

export function useLiveFlag(): boolean {
  const [live, setLive] = useState(false);
  useEffect(() => listenFor(onNodeEvent, (event) => setLive((current) => liveFromEvent(current, event))), []);
  return live;
}
