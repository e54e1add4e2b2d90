// The notices list and the relay banner as pure state.
import type { AppNotice } from "../contract/vocabulary";

export interface NoticeEntry {
  key: number;
  kind: AppNotice;
}

// Adds a notice unless its kind is already in the list.
export function addNotice(list: NoticeEntry[], kind: AppNotice, key: number): NoticeEntry[] {
  return list.some((entry) => entry.kind === kind) ? list : [...list, { key, kind }];
}

export interface RelayBanner {
  down: boolean;
  dismissed: boolean;
}

// A "tip" relayUnreachable sets `down`; a "networkHealth" sets it to whether the home relay is unreachable.
// A new outage clears `dismissed`.
export function relayBannerOnEvent(banner: RelayBanner, event: unknown): RelayBanner {
  if (typeof event !== "object" || event === null) return banner;
  const e = event as Record<string, unknown>;
  let down: boolean;
  if (e.type === "tip" && e.kind === "relayUnreachable") down = true;
  else if (e.type === "networkHealth") down = e.homeRelay === "unreachable";
  else return banner;
  if (down === banner.down) return banner;
  return down ? { down: true, dismissed: false } : { down: false, dismissed: banner.dismissed };
}
