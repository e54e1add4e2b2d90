// The Settings tab's last two cards: "Updates and help" (automatic checks, the on-demand check, the diagnostics
// export) and "About" (version, fingerprint, removal from this PC).
import { useEffect, useState } from "preact/hooks";
import { appCommand, errorCode } from "../contract/contract";
import { isObject } from "../contract/vocabulary";
import { Button, Card } from "../kit/basics";
import { Switch } from "../kit/inputs";
import { RemovalDialog } from "../removal/removal_dialog";
import type { PageSettings } from "../settings/settings";
import type { SettingsHolder } from "../settings/settings_holder";
import { settingsErrorText } from "../settings/texts";
import { textCut } from "../settings/settings";
import { useUpdate } from "./update_provider";
import { isVersion, statusText } from "./update_state";

export function exportResultText(result: unknown): string {
  if (!isObject(result)) return "Something went wrong. Try again.";
  switch (result.type) {
    case "saved":
      return typeof result.fileName === "string" && result.fileName !== "" ? `Saved as ${textCut(result.fileName, 128)}.` : "Something went wrong. Try again.";
    case "cancelled":
      return "";
    case "refusedWhileLive":
      return "Finish your stream first.";
    default:
      return "Something went wrong. Try again.";
  }
}

function ExportDiagnostics({ live }: { live: boolean }) {
  const [running, setRunning] = useState(false);
  const [unavailable, setUnavailable] = useState(false);
  const [result, setResult] = useState("");
  const run = async () => {
    if (running || live) return;
    setRunning(true);
    try {
      const reply = await appCommand({ type: "exportDiagnostics" }, "exported");
      setResult(exportResultText(reply.result));
    } catch (error) {
      const code = errorCode(error);
      if (code === "notAvailable") setUnavailable(true);
      setResult(code === "notAvailable" ? "Exporting diagnostics isn't available in this version yet." : settingsErrorText(code));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div class="stack">
      <div class="row">
        <Button text="Export diagnostics" disabled={live || running || unavailable} onClick={() => void run()} />
      </div>
      <div role="status" aria-label="Diagnostics status">
        {live ? "Finish your stream first." : result}
      </div>
      <p class="hint">Saves a small text file to help fix problems. It has no invites, keys or IP addresses in it.</p>
    </div>
  );
}

export function UpdatesCard({ settings, holder, disabled, live }: { settings: PageSettings | null; holder: SettingsHolder; disabled: boolean; live: boolean }) {
  const update = useUpdate();
  const view = update.state.view;
  return (
    <Card title="Updates and help">
      <Switch
        label="Check for updates automatically"
        description="Quillmere always asks before it installs anything."
        checked={settings?.updateCheck === "auto"}
        disabled={disabled || settings === null}
        onChange={(on) => void holder.save({ updateCheck: on ? "auto" : "manual" })}
      />
      <div class="row">
        <Button
          text="Check for updates"
          disabled={view.kind === "checking" || view.kind === "installing" || update.checkUnavailable}
          onClick={update.check}
        />
      </div>
      <div role="status" aria-label="Update status">
        {statusText(view)}
      </div>
      <ExportDiagnostics live={live} />
    </Card>
  );
}

const SHORT_ID = /^([A-Z0-9]{4})-([A-Z0-9]{4})-([A-Z0-9]{4})$/;

type Identity = { state: "loading" } | { state: "failed" } | { state: "ready"; version: string | null; groups: string[] | null };

export function AboutCard({ live }: { live: boolean }) {
  const [identity, setIdentity] = useState<Identity>({ state: "loading" });
  const [removing, setRemoving] = useState(false);
  useEffect(() => {
    let alive = true;
    appCommand({ type: "ownIdentity" }, "identity").then(
      (reply) => {
        if (!alive) return;
        const groups = typeof reply.fingerprint === "string" ? SHORT_ID.exec(reply.fingerprint)?.slice(1) ?? null : null;
        setIdentity({ state: "ready", version: isVersion(reply.appVersion) ? reply.appVersion : null, groups });
      },
      () => alive && setIdentity({ state: "failed" }),
    );
    return () => {
      alive = false;
    };
  }, []);
  const version = identity.state === "loading" ? "…" : identity.state === "ready" && identity.version ? identity.version : "Not available yet";
  const groups = identity.state === "ready" ? identity.groups : null;
  return (
    <Card title="About">
      <dl class="details">
        <dt>Version</dt>
        <dd>{version}</dd>
        <dt>Your fingerprint</dt>
        <dd>
          {identity.state === "loading" ? (
            "…"
          ) : groups ? (
            <span class="mono row" role="img" aria-label={groups.join("-")}>
              {groups.map((group) => (
                <span aria-hidden="true">{group}</span>
              ))}
            </span>
          ) : (
            "Not available yet"
          )}
        </dd>
      </dl>
      <p class="hint">Friends see this code when they join you. If they're unsure it's really you, read it to them on Discord.</p>
      <p class="hint">
        Quillmere keeps its settings in a folder next to the app. When the app is on a USB stick or a drive that can't keep files private (FAT or
        exFAT), it keeps them in your home folder (.local/share/Quillmere) instead.
      </p>
      <div class="row">
        <Button text="Remove from this PC…" disabled={live} onClick={() => setRemoving(true)} />
      </div>
      <p class="hint">{live ? "Finish your stream first." : "Deletes Quillmere's settings and traces from this PC. The app file itself stays."}</p>
      <RemovalDialog open={removing} onClose={() => setRemoving(false)} />
    </Card>
  );
}
