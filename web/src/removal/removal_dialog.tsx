// The removal dialog: a fresh preview each time its content is built (the subscription first, then
// "prepareRemoval"; the first of the event, a refusal or 15 s after the answer settles it), the preview's
// lists, the typed confirmation and one "removeFromPc". While that is in flight the dialog cannot close.
import { useEffect, useRef, useState } from "preact/hooks";
import { appCommand, errorCode, listenFor, onAppEvent } from "../contract/contract";
import { Button, PrimaryButton } from "../kit/basics";
import { ModalDialog } from "../kit/dialog";
import { ChoiceGroup } from "../kit/groups";
import { TextField } from "../kit/inputs";
import { CONFIRM_WORD, type RemovalPreview, confirmed, problemFor, readRemovalReady, registryText } from "./preview";

export const PREVIEW_WAIT_MS = 15000;

type Step =
  | { kind: "preparing" }
  | { kind: "ready"; preview: RemovalPreview; token: string }
  | { kind: "removing" }
  | { kind: "problem"; text: string; retry: boolean };

const FIREWALL_MANUAL = "To delete it yourself: Windows Security → Firewall & network protection → Allow an app through firewall.";

function Line({ text, path }: { text: string; path?: string | null }) {
  return (
    <li class="stack">
      <span>{text}</span>
      {path != null && <span class="mono text-secondary">{path}</span>}
    </li>
  );
}

function PreviewLists({ preview, firewallChoice, onFirewallChoice }: { preview: RemovalPreview; firewallChoice: string; onFirewallChoice: (v: string) => void }) {
  const { firewall } = preview;
  return (
    <div class="stack">
      {preview.registry.length > 0 && (
        <ul class="list stack long-list" aria-label="Desktop entries">
          {preview.registry.map((line) => {
            const { text, path } = registryText(line);
            return <Line text={text} path={path} />;
          })}
        </ul>
      )}
      {preview.exeLeftovers.length > 0 && (
        <ul class="list stack long-list" aria-label="Files next to the app">
          {preview.exeLeftovers.map((path) => (
            <Line text="Update leftover next to the app:" path={path} />
          ))}
        </ul>
      )}
      {preview.folders.length > 0 && (
        <ul class="list stack long-list" aria-label="Data folders">
          {preview.folders.map((folder) => {
            const name = folder.primary ? "This copy's data folder" : "Data folder from the other location";
            if (folder.inUse) return <Line text={`${name}: skipped, because another running copy of Quillmere uses it.`} path={folder.path} />;
            return (
              <li class="stack">
                <span>{`${name}: ${folder.deleteCount} ${folder.deleteCount === 1 ? "item" : "items"} will be deleted.`}</span>
                <span class="mono text-secondary">{folder.path}</span>
                {(folder.foreign.length > 0 || folder.foreignMore > 0) && (
                  <>
                    <span>These files aren't Quillmere's, so they and the folder are kept:</span>
                    {/* Each kept file is its label and its path straight in the folder's stack: no container of
                        its own, which with a long path cost more to lay out than both lines together. */}
                    {folder.foreign.map((path) => (
                      <>
                        <span>Kept:</span>
                        <span class="mono text-secondary">{path}</span>
                      </>
                    ))}
                    {folder.foreignMore > 0 && <span>{`…and ${folder.foreignMore} more kept.`}</span>}
                  </>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {firewall.ownRules > 0 && firewall.offer === "elevate" && <p>Windows Firewall rule for Quillmere: Windows will ask for administrator permission to delete it.</p>}
      {firewall.ownRules > 0 && firewall.offer === "manual" && (
        <p>
          Quillmere is on a drive or in a linked folder where it won't ask for administrator permission, so the firewall rule will be left. Delete it
          yourself. {FIREWALL_MANUAL}
        </p>
      )}
      {firewall.ownRules > 0 && firewall.offer === "elevateAfterWarning" && (
        <div class="stack">
          <p class="notice" data-tone="warning">
            Warning: This folder can be changed by other users of this PC. Running the admin cleanup from here could run a program someone else put
            here. Move Quillmere to a folder in your user profile to avoid this.
          </p>
          <ChoiceGroup
            label="Windows Firewall rule"
            value={firewallChoice}
            onChange={onFirewallChoice}
            items={[
              { value: "cancel", label: "Leave the rule", description: "Nothing runs as administrator; delete the rule yourself" },
              { value: "continue", label: "Run admin cleanup", description: "Windows asks for administrator permission" },
            ]}
          />
          {firewallChoice === "cancel" && <p>The rule will be left. {FIREWALL_MANUAL}</p>}
        </div>
      )}
      {firewall.stalePaths.length + firewall.staleMore > 0 && (
        <ul class="list stack long-list" aria-label="Old firewall rules">
          <li>Firewall rules for an old location are left. {FIREWALL_MANUAL}</li>
          {firewall.stalePaths.map((path) => (
            <li class="mono text-secondary">{path}</li>
          ))}
          {firewall.staleMore > 0 && <li>{`…and ${firewall.staleMore} more.`}</li>}
        </ul>
      )}
    </div>
  );
}

function Content({ onBusy, onClose, onCheckAgain }: { onBusy: (busy: boolean) => void; onClose: () => void; onCheckAgain: () => void }) {
  const [step, setStep] = useState<Step>({ kind: "preparing" });
  const [typed, setTyped] = useState("");
  const [firewallChoice, setFirewallChoice] = useState("cancel");
  const sentOnce = useRef(false);
  const busy = step.kind === "removing";

  useEffect(() => {
    let settled = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const settle = (next: Step) => {
      if (settled) return;
      settled = true;
      if (timer !== null) clearTimeout(timer);
      setStep(next);
    };
    const fail = (code: string) => settle({ kind: "problem", ...problemFor(code) });
    const stop = listenFor(
      (handler: Parameters<typeof onAppEvent>[0]) =>
        onAppEvent(handler).then((end) => {
          appCommand({ type: "prepareRemoval" }, "done").then(
            () => {
              if (!settled) timer = setTimeout(() => fail("failed"), PREVIEW_WAIT_MS);
            },
            (error) => fail(errorCode(error)),
          );
          return end;
        }),
      (event) => {
        if (event.type !== "removalReady") return;
        const ready = readRemovalReady(event);
        settle(ready ? { kind: "ready", ...ready } : { kind: "problem", ...problemFor("failed") });
      },
      () => fail("internal"),
    );
    return () => {
      settled = true;
      if (timer !== null) clearTimeout(timer);
      stop();
    };
  }, []);

  const remove = async () => {
    if (step.kind !== "ready" || !confirmed(typed) || sentOnce.current) return;
    sentOnce.current = true;
    const { token, preview } = step;
    setStep({ kind: "removing" });
    onBusy(true);
    try {
      await appCommand(
        { type: "removeFromPc", confirm: true, token, firewallContinue: preview.firewall.offer === "elevateAfterWarning" && firewallChoice === "continue" },
        "done",
      );
    } catch (error) {
      onBusy(false);
      setStep({ kind: "problem", ...problemFor(errorCode(error)) });
    }
  };

  return (
    <div class="stack">
      <div role="status" aria-label="Removal status">
        {step.kind === "preparing" && "Checking what to remove…"}
        {step.kind === "removing" && "Removing… Quillmere closes when it's done and shows what was removed."}
      </div>
      {step.kind === "problem" && (
        <div role="alert" class="stack">
          <p>{step.text}</p>
          {step.retry && (
            <div class="row">
              <Button text="Check again" icon="arrowClockwise" onClick={onCheckAgain} />
            </div>
          )}
        </div>
      )}
      {step.kind === "ready" && (
        <>
          <PreviewLists preview={step.preview} firewallChoice={firewallChoice} onFirewallChoice={setFirewallChoice} />
          <p>
            This can't be undone. To confirm, type <strong>{CONFIRM_WORD}</strong> below.
          </p>
          <TextField label={`Type ${CONFIRM_WORD} to confirm`} hideLabel value={typed} maxLength={32} onInput={setTyped} onSubmit={() => void remove()} />
        </>
      )}
      <div class="dialog-actions">
        <Button text="Cancel" disabled={busy} onClick={onClose} />
        {(step.kind === "ready" || step.kind === "removing") && (
          <PrimaryButton
            text="Remove from this PC"
            variant="danger"
            disabled={step.kind !== "ready" || !confirmed(typed)}
            busy={busy}
            onClick={() => void remove()}
          />
        )}
      </div>
    </div>
  );
}

export function RemovalDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!open) setBusy(false);
  }, [open]);
  return (
    <ModalDialog
      open={open}
      onOpenChange={(next) => !next && !busy && onClose()}
      dismissable={!busy}
      title="Remove Quillmere from this PC?"
      description="This deletes your settings, block list, remembered friends and the other traces Quillmere left on this PC. The app file itself stays, and you can delete it afterwards."
    >
      {open && <Content key={attempt} onBusy={setBusy} onClose={() => !busy && onClose()} onCheckAgain={() => setAttempt((n) => n + 1)} />}
    </ModalDialog>
  );
}
