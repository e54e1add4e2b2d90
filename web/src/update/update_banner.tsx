// The update banner at the top of the window: the offer, the progress of an install, or why it failed. A new
// offer that is signed by the spare key or that the user asked for takes the focus; focus that falls to the
// page body while the banner changes goes to the banner's first control.
import { useLayoutEffect, useRef } from "preact/hooks";
import { Button, NoticeCard, PrimaryButton, ProgressBar } from "../kit/basics";
import { useUpdate } from "./update_provider";
import { FAILURE_TABLE, type UpdateOffer, bannerCard, megabytes } from "./update_state";

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), [tabindex]:not([tabindex="-1"])';

function OfferCard({ offer, live, notNowRef, installRef }: { offer: UpdateOffer; live: boolean; notNowRef: { current: HTMLButtonElement | null }; installRef: { current: HTMLButtonElement | null } }) {
  const update = useUpdate();
  const spare = offer.signedBy === "spare";
  const notNow = !(offer.required && !spare);
  return (
    <NoticeCard level={2}
      title={offer.required ? "Update needed" : "Update available"}
      tone={offer.required || spare ? "warning" : "info"}
      announce={spare ? "assertive" : "polite"}
      actions={
        <>
          <PrimaryButton text="Update and restart" disabled={live} buttonRef={installRef} onClick={update.install} />
          {notNow && <Button text="Not now" buttonRef={notNowRef} onClick={update.dismiss} />}
        </>
      }
    >
      <p>
        Version {offer.version} is available{offer.published ? ` — published ${offer.published}` : ""}.
      </p>
      {offer.required && (
        <p>
          <strong>This version is too old to join new streams — update now.</strong>
        </p>
      )}
      {spare ? (
        <p class="notice" data-tone="warning">
          Warning: This update is signed with Quillmere's backup key. That only happens after the main key was lost or replaced, and the release
          notes should say so. If you haven't heard about a key change from the person who makes Quillmere, choose Not now and ask them first.
        </p>
      ) : (
        <p>Signed with the Quillmere release key.</p>
      )}
      {offer.notes.length > 0 && (
        <div class="notes" role="region" aria-label="Release notes" tabIndex={0}>
          {offer.notes.map((line) => (
            <p>{line}</p>
          ))}
        </div>
      )}
      {live && <p class="hint">Finish your stream first.</p>}
    </NoticeCard>
  );
}

export function UpdateBanner({ live }: { live: boolean }) {
  const update = useUpdate();
  const { state } = update;
  const card = bannerCard(state);
  const root = useRef<HTMLDivElement>(null);
  const focusInside = useRef(false);
  const notNowRef = useRef<HTMLButtonElement | null>(null);
  const installRef = useRef<HTMLButtonElement | null>(null);
  const focusedSeq = useRef(0);
  const view = state.view;

  useLayoutEffect(() => {
    if (view.kind === "available" && view.seq !== focusedSeq.current && card === "offer") {
      focusedSeq.current = view.seq;
      if (view.offer.signedBy === "spare" || view.userAsked) {
        const first = view.offer.signedBy === "spare" || live ? notNowRef.current : installRef.current;
        const target = first && !first.disabled ? first : notNowRef.current ?? installRef.current;
        if (target && !target.disabled) return target.focus();
      }
    }
    if (focusInside.current && document.activeElement === document.body) {
      root.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    }
  });

  let content = null;
  if (card === "progress" && view.kind === "installing") {
    const { phase, received, total } = view;
    const bar =
      phase === "starting" ? (
        <ProgressBar label="Starting the download…" />
      ) : phase === "downloading" && total > 0 ? (
        <ProgressBar label="Downloading the update" value={(received / total) * 100} max={100} valueText={megabytes(received, total)} showValue />
      ) : phase === "downloading" ? (
        <ProgressBar label="Downloading the update" />
      ) : phase === "verifying" ? (
        <ProgressBar label="Checking the download…" />
      ) : (
        <ProgressBar label="Restarting…" />
      );
    content = (
      <NoticeCard level={2}
        title={`Updating to version ${view.offer.version}`}
        tone="info"
        actions={phase === "starting" || phase === "downloading" ? <Button text="Cancel" onClick={update.cancel} /> : undefined}
      >
        {bar}
      </NoticeCard>
    );
  } else if (card === "offer" && (view.kind === "available" || view.kind === "checking") && view.offer) {
    content = <OfferCard offer={view.offer} live={live} notNowRef={notNowRef} installRef={installRef} />;
  } else if (card === "failure" && view.kind === "failed") {
    const row = FAILURE_TABLE[view.reason];
    content = (
      <NoticeCard level={2}
        title="Update not installed"
        tone="danger"
        onDismiss={update.dismiss}
        actions={
          (row.retry && !live) || row.manual ? (
            <>
              {row.retry && !live && <Button text="Try again" onClick={update.install} />}
              {row.manual && <Button text="Download manually" onClick={update.downloadManually} />}
            </>
          ) : undefined
        }
      >
        <p>{row.text}</p>
      </NoticeCard>
    );
  }
  return (
    <div
      ref={root}
      class="stack"
      onFocusIn={() => (focusInside.current = true)}
      onFocusOut={(event) => {
        const next = (event as FocusEvent).relatedTarget as Node | null;
        if (next && !root.current?.contains(next)) focusInside.current = false;
      }}
    >
      {content}
    </div>
  );
}
