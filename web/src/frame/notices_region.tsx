// The notices region: the notices card (startup notices and each "app-notice"), then the relay banner.
import { useEffect, useRef, useState } from "preact/hooks";
import { appCommand, errorCode, listenFor, onAppNotice, onNodeEvent } from "../contract/contract";
import type { AppNotice } from "../contract/vocabulary";
import { Button, Card, NoticeCard } from "../kit/basics";
import { type NoticeEntry, type RelayBanner, addNotice, relayBannerOnEvent } from "./notices";
import { NOTICE_TEXTS, RESET_TEXTS } from "./texts";

let noticeKeys = 0;

export function NoticesRegion({ initial }: { initial: AppNotice[] }) {
  const [notices, setNotices] = useState<NoticeEntry[]>(() =>
    initial.reduce<NoticeEntry[]>((list, kind) => addNotice(list, kind, ++noticeKeys), []),
  );
  const region = useRef<HTMLDivElement>(null);
  const focusAfter = useRef<number | null>(null);
  useEffect(() => listenFor(onAppNotice, (kind) => setNotices((list) => addNotice(list, kind, ++noticeKeys))), []);

  useEffect(() => {
    const at = focusAfter.current;
    if (at === null) return;
    focusAfter.current = null;
    const buttons = region.current?.querySelectorAll<HTMLElement>("[data-notice-dismiss]");
    if (!buttons || buttons.length === 0) region.current?.focus();
    else buttons[Math.min(at, buttons.length - 1)]?.focus();
  }, [notices]);

  const dismiss = (key: number) => {
    const at = notices.findIndex((entry) => entry.key === key);
    focusAfter.current = at;
    setNotices((list) => list.filter((entry) => entry.key !== key));
  };

  return (
    <div ref={region} class="stack" role="region" aria-label="Notices" aria-live="polite" aria-relevant="additions" tabIndex={-1}>
      {notices.length > 0 && (
        <Card title="Notices">
          <ul class="list">
            {notices.map((entry) => (
              <li key={entry.key} class="row">
                <span class="grow">{NOTICE_TEXTS[entry.kind]}</span>
                <button type="button" class="btn" data-notice-dismiss onClick={() => dismiss(entry.key)}>
                  Dismiss
                </button>
              </li>
            ))}
          </ul>
        </Card>
      )}
      <RelayBannerCard />
    </div>
  );
}

type ResetState = keyof typeof RESET_TEXTS;

function RelayBannerCard() {
  const [banner, setBanner] = useState<RelayBanner>({ down: false, dismissed: false });
  const [reset, setReset] = useState<ResetState>("idle");
  useEffect(() => listenFor(onNodeEvent, (event) => setBanner((current) => relayBannerOnEvent(current, event))), []);
  if (!banner.down || banner.dismissed) return null;
  const resetRelays = () => {
    if (reset === "resetting" || reset === "notAvailable") return;
    setReset("resetting");
    appCommand({ type: "resetRelays" }, "settings").then(
      () => {
        setReset("idle");
        setBanner((current) => ({ ...current, dismissed: true }));
      },
      (error) => setReset(errorCode(error) === "notAvailable" ? "notAvailable" : "failed"),
    );
  };
  return (
    <NoticeCard
      title="Can't reach the relay server"
      tone="warning"
      announce="none"
      onDismiss={() => setBanner((current) => ({ ...current, dismissed: true }))}
      actions={<Button text="Reset relays" disabled={reset === "resetting" || reset === "notAvailable"} onClick={resetRelays} />}
    >
      <p>
        Quillmere can't reach its relay server, so friends on some networks may not be able to connect. If you changed the relays
        in Settings, reset them to the default.
      </p>
      {reset !== "idle" && <p class="text-secondary">{RESET_TEXTS[reset]}</p>}
    </NoticeCard>
  );
}
