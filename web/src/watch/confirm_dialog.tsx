// The confirmation before a new watch: who the streamer is, whether the key is one the user knows, and the
// invite's own relay, which must be agreed to before "Watch" can be pressed.
import type { RefObject } from "preact";
import { useState } from "preact/hooks";
import { PrimaryButton, Button } from "../kit/basics";
import { ModalDialog } from "../kit/dialog";
import { Icon } from "../kit/icons";
import { Switch } from "../kit/inputs";
import { isBlank, withoutBidiControls } from "../text/text";
import type { WatchStatus } from "./rows";
import { confirmTitle, unnamed } from "./texts";

const spaced = (fingerprint: string) => fingerprint.replace(/-/g, " ");
const known = (name: string) => (isBlank(name) ? "Unnamed streamer" : name);

function Body(props: { status: WatchStatus; errorText: string; onWatch: (host: string | null) => void; onCancel: () => void }) {
  const { status } = props;
  const [useRelay, setUseRelay] = useState(false);
  const match = status.knownStreamer;
  const needsSwitch = status.customRelayHost !== null && !status.relayUnusable;
  const blocked = status.relayUnusable || (needsSwitch && !useRelay);
  return (
    <div class="stack">
      <p>
        <bdi>{unnamed(status.streamerName)}</bdi> · <span class="mono">{status.fingerprint}</span>
      </p>
      {match.type === "known" && (
        <p class="row">
          <Icon name="checkmark" />
          <span>
            Known: <bdi>{known(match.savedName)}</bdi>
          </span>
        </p>
      )}
      {match.type === "new" && <p>New streamer</p>}
      {match.type === "sameNameDifferentKey" && (
        <>
          <p class="row text-danger">
            <Icon name="warning" />
            <strong>
              Different key from the <bdi>{known(match.knownName)}</bdi> you know
            </strong>
          </p>
          <p>
            This invite: <span class="mono">{spaced(status.fingerprint)}</span>
          </p>
          <p>
            The <bdi>{known(match.knownName)}</bdi> you know: <span class="mono">{spaced(match.knownFingerprint)}</span>
          </p>
          <p>
            Ask <bdi>{known(match.knownName)}</bdi> outside Quillmere (in Discord voice, say) to read out their key. Only watch if it
            matches.
          </p>
        </>
      )}
      {status.relayUnusable ? (
        <p>This invite uses a relay Quillmere can't show. Ask your friend for a new invite.</p>
      ) : (
        status.customRelayHost !== null && (
          <div class="stack">
            <p>
              Custom relay: <span class="mono">{status.customRelayHost}</span>
            </p>
            <p>This invite connects through a server you haven't set up. Only use it if you trust your friend's relay.</p>
            <Switch label="Use this relay" checked={useRelay} onChange={setUseRelay} />
          </div>
        )
      )}
      <div role="alert" class="error-line">
        {props.errorText}
      </div>
      <div class="dialog-actions">
        <Button text="Cancel" onClick={props.onCancel} />
        <PrimaryButton text="Watch" icon="play" disabled={blocked} onClick={() => props.onWatch(status.customRelayHost)} />
      </div>
    </div>
  );
}

export function ConfirmDialog(props: {
  status: WatchStatus | null;
  errorText: string;
  returnFocusTo: RefObject<HTMLElement>;
  onWatch: (status: WatchStatus, host: string | null) => void;
  onCancel: (status: WatchStatus) => void;
}) {
  const status = props.status;
  return (
    <ModalDialog
      open={status !== null}
      onOpenChange={(open) => !open && status && props.onCancel(status)}
      title={status ? confirmTitle(status.streamerName, withoutBidiControls) : ""}
      description="Check the name and key before you watch."
      returnFocusTo={props.returnFocusTo}
    >
      {status && (
        <Body
          key={`${status.watchId}|${status.customRelayHost}|${status.relayUnusable}`}
          status={status}
          errorText={props.errorText}
          onWatch={(host) => props.onWatch(status, host)}
          onCancel={() => props.onCancel(status)}
        />
      )}
    </ModalDialog>
  );
}
