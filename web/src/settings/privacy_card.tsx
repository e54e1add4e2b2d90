// The Privacy card: Discord profile, sharing streams, remembered viewers, and the blocked people list.
import { useEffect, useMemo, useState } from "preact/hooks";
import { appCommand, errorCode, sendNodeCommand } from "../contract/contract";
import { Button, Card } from "../kit/basics";
import { Switch } from "../kit/inputs";
import { StampedList, element, rowWithButton, writeText } from "../kit/stamped_list";
import { type BlockedPerson, readBlocked } from "./reports";
import type { PageSettings } from "./settings";
import type { SettingsHolder } from "./settings_holder";
import { settingsErrorText } from "./texts";

function ForgetViewers() {
  const [running, setRunning] = useState(false);
  const [unavailable, setUnavailable] = useState(false);
  const [status, setStatus] = useState("");
  const run = async () => {
    if (running) return;
    setRunning(true);
    setStatus("");
    try {
      await appCommand({ type: "forgetSeenViewers" }, "done");
      setStatus("Remembered viewers were forgotten.");
    } catch (error) {
      const code = errorCode(error);
      if (code === "notAvailable") setUnavailable(true);
      setStatus(code === "notAvailable" ? "Forgetting viewers isn't available in this version yet." : settingsErrorText(code));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div class="stack">
      <div class="row">
        <Button text="Forget viewers" disabled={running || unavailable} onClick={() => void run()} />
      </div>
      <div role="status" aria-label="Forget viewers status" class="hint">
        {status}
      </div>
    </div>
  );
}

// The blocked list is asked for when the tab is first built, together with the settings (see `useBlockedList`).
export function useBlockedList(): unknown[] | null {
  const [raw, setRaw] = useState<unknown[] | null>(null);
  useEffect(() => {
    let alive = true;
    appCommand({ type: "listBlocked" }, "blocked").then(
      (reply) => alive && setRaw(Array.isArray(reply.blocked) ? reply.blocked : []),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  return raw;
}

// A blocked person in one flex line: the name (isolated), the fingerprint when there is one, the button with
// the name in its label, and below them the error line of a refused unblock.
interface BlockedRow {
  person: BlockedPerson;
  failed: boolean;
}

function blockedRow(): HTMLElement {
  return rowWithButton("list-entry blocked-entry", "bdi", "grow", "Unblock");
}

function fillBlockedRow(row: HTMLElement, { person, failed }: BlockedRow): void {
  const name = row.firstElementChild!;
  writeText(name, person.name);
  let shown = name.nextElementSibling!;
  if (person.fingerprint !== null) {
    if (shown.tagName !== "SPAN") shown = row.insertBefore(element("span", "mono"), shown);
    writeText(shown, person.fingerprint);
    shown = shown.nextElementSibling!;
  } else if (shown.tagName === "SPAN") {
    shown = shown.nextElementSibling!;
    shown.previousElementSibling!.remove();
  }
  const label = `Unblock ${person.name}`;
  if (shown.getAttribute("aria-label") !== label) shown.setAttribute("aria-label", label);
  const error = shown.nextElementSibling;
  if (failed && error === null) row.append(element("p", "error-line", "Couldn't unblock. Try again."));
  if (!failed && error !== null) error.remove();
}

function BlockedPeople({ raw }: { raw: unknown[] | null }) {
  const [unblocked, setUnblocked] = useState<ReadonlySet<string>>(new Set());
  const [failed, setFailed] = useState<ReadonlySet<string>>(new Set());
  const unblock = async (person: BlockedPerson) => {
    try {
      await sendNodeCommand({ type: "unblock", viewerId: person.id });
      setUnblocked((current) => new Set([...current, person.id]));
    } catch {
      setFailed((current) => new Set([...current, person.id]));
    }
  };
  const rows = useMemo(
    () => (raw === null ? null : readBlocked(raw, unblocked).map((person): BlockedRow => ({ person, failed: failed.has(person.id) }))),
    [raw, unblocked, failed],
  );
  return (
    <div class="stack">
      <h3 class="text-title">Blocked people</h3>
      {rows === null ? (
        <p class="text-secondary">Your block list will show here in a later version of Quillmere.</p>
      ) : rows.length === 0 ? (
        <p class="text-secondary">You haven't blocked anyone.</p>
      ) : (
        <StampedList
          class="list stack long-list"
          label="Blocked people"
          items={rows}
          keyOf={(row) => row.person.id}
          row={blockedRow}
          fill={fillBlockedRow}
          onButton={(row) => void unblock(row.person)}
        />
      )}
    </div>
  );
}

export function PrivacyCard({ settings, holder, disabled, blocked }: { settings: PageSettings; holder: SettingsHolder; disabled: boolean; blocked: unknown[] | null }) {
  return (
    <Card title="Privacy">
      <Switch
        label="Show on Discord profile"
        description="When this is on, Discord can see your Quillmere name and that you're streaming, and friends can ask to join from your Discord profile."
        checked={settings.showOnDiscord}
        disabled={disabled}
        onChange={(on) => void holder.save({ showOnDiscord: on })}
      />
      <Switch
        label="Help share streams"
        description="Lets a friend who can't reach the streamer directly watch through another friend, and lets your PC pass a stream on the same way. Friends connected this way can see each other's IP address."
        checked={settings.shareStreams}
        disabled={disabled}
        onChange={(on) => void holder.save({ shareStreams: on })}
      />
      <Switch
        label="Remember viewers"
        description={"Friends who watched you before get a \u201cseen before\u201d badge and a reserved spot when your stream is busy."}
        checked={settings.seenViewersEnabled}
        disabled={disabled}
        onChange={(on) => void holder.save({ seenViewersEnabled: on })}
      />
      <ForgetViewers />
      <BlockedPeople raw={blocked} />
    </Card>
  );
}
