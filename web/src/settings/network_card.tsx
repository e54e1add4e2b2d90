// The Network card: approval, the local address in invites, the relays and the network check.
import { useMemo, useState } from "preact/hooks";
import { appCommand, errorCode } from "../contract/contract";
import { Button, Card, ProgressBar } from "../kit/basics";
import { Switch, TextField } from "../kit/inputs";
import { StampedList, rowWithButton, writeText } from "../kit/stamped_list";
import { checkRelayAddress, RELAY_FIELD_MAX } from "./relay_address";
import { type NetworkReport, readNetworkReport, relayStatusText } from "./reports";
import { MAX_RELAYS_ADDED, type PageSettings } from "./settings";
import type { SettingsHolder, SettingsHolderState } from "./settings_holder";

// A relay: its address and the button with the address in its label, disabled while the list can't change.
interface RelayRow {
  relay: string;
  locked: boolean;
}

function relayRow(): HTMLElement {
  return rowWithButton("list-entry row", "span", "grow mono", "Remove");
}

function fillRelayRow(row: HTMLElement, { relay, locked }: RelayRow): void {
  writeText(row.firstElementChild!, relay);
  const remove = row.lastElementChild as HTMLButtonElement;
  const label = `Remove ${relay}`;
  if (remove.getAttribute("aria-label") !== label) remove.setAttribute("aria-label", label);
  remove.disabled = locked;
}

function Relays({ settings, state, holder, disabled }: { settings: PageSettings; state: SettingsHolderState; holder: SettingsHolder; disabled: boolean }) {
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const list = settings.relayUrls;
  const locked = !state.relaysEditable || disabled;
  const rows = useMemo(() => list.map((relay): RelayRow => ({ relay, locked })), [list, locked]);
  const add = async () => {
    if (locked || text.trim() === "") return;
    const checked = checkRelayAddress(text);
    if (!checked.ok) return setError(checked.text);
    if (list.some((relay) => relay.toLowerCase() === checked.origin.toLowerCase())) return setError("That relay is already in the list.");
    if (list.length >= MAX_RELAYS_ADDED) return setError(`You can add up to ${MAX_RELAYS_ADDED} relays.`);
    const outcome = await holder.save({ relayUrls: [...list, checked.origin] });
    if (outcome.ok) setText("");
  };
  return (
    <div class="stack">
      <h3 class="text-title">Relays</h3>
      <p class="hint">Relays help friends connect when a direct connection doesn't work. Only change them if you know you need to.</p>
      {!state.relaysEditable && <p>Your relay list looks unusual, so it can only be reset to the default.</p>}
      {list.length === 0 ? (
        <p class="text-secondary">Using Quillmere's default relays.</p>
      ) : (
        // Kept by place, as a list may name a relay twice.
        <StampedList
          class="list stack long-list"
          label="Your relays"
          items={rows}
          keyOf={(_, index) => String(index)}
          row={relayRow}
          fill={fillRelayRow}
          onButton={(row) => void holder.save({ relayUrls: list.filter((r) => r !== row.relay) })}
        />
      )}
      <TextField
        label="Add a relay"
        value={text}
        error={error}
        placeholder="https://relay.example.com"
        maxLength={RELAY_FIELD_MAX}
        disabled={locked}
        inputRef={(el: HTMLInputElement | null) => {
          if (el) el.inputMode = "url";
        }}
        onInput={(value) => {
          setText(value);
          setError(null);
        }}
        onSubmit={() => void add()}
      />
      <div class="row">
        <Button text="Add relay" disabled={locked || text.trim() === ""} onClick={() => void add()} />
        <Button
          text="Use the default relays"
          disabled={list.length === 0 || state.unavailable.has("resetRelays")}
          onClick={() => void holder.apply("resetRelays", () => appCommand({ type: "resetRelays" }, "settings"))}
        />
      </div>
    </div>
  );
}

type CheckView = { kind: "idle" } | { kind: "running" } | { kind: "done"; report: NetworkReport } | { kind: "failed"; text: string };

function NetworkCheck() {
  const [view, setView] = useState<CheckView>({ kind: "idle" });
  const [unavailable, setUnavailable] = useState(false);
  const run = async () => {
    if (view.kind === "running") return;
    setView({ kind: "running" });
    try {
      const reply = await appCommand({ type: "runNetworkCheck" }, "networkReport");
      setView({ kind: "done", report: readNetworkReport(reply.report) });
    } catch (error) {
      const code = errorCode(error);
      if (code === "notAvailable") setUnavailable(true);
      const text =
        code === "notAvailable"
          ? "The network check isn't available in this version yet."
          : code === "busy"
            ? "A network check is already running. Try again in a moment."
            : "The network check didn't finish. Try again.";
      setView({ kind: "failed", text });
    }
  };
  return (
    <div class="stack">
      <h3 class="text-title">Network check</h3>
      <div class="row">
        <Button text="Run network check" disabled={view.kind === "running" || unavailable} onClick={() => void run()} />
      </div>
      <div role="status" aria-label="Network check result" class="stack">
        {view.kind === "running" && <ProgressBar label="Checking your network…" />}
        {view.kind === "failed" && <p>{view.text}</p>}
        {view.kind === "done" && <Report report={view.report} />}
      </div>
    </div>
  );
}

function Report({ report }: { report: NetworkReport }) {
  const healthy = report.relays.some((relay) => relay.status === "healthy");
  return (
    <div class="stack">
      <p>
        {healthy
          ? "Your connection to the relay works. Friends can reach you through it when a direct connection fails."
          : "No relay could be reached. Check your internet connection, or reset the relays in Settings."}
      </p>
      <ul class="list stack long-list" aria-label="Relays">
        {report.relays.map((relay) => (
          <li class="list-entry">
            <span class="mono">{relay.host}</span>
            {relay.home && " (main relay)"}: {relayStatusText(relay)}
          </li>
        ))}
        {report.more > 0 && <li>and {report.more} more</li>}
      </ul>
      <dl class="details">
        <dt>Reachable from the internet (IPv4)</dt>
        <dd>{report.publicIpv4 ? "Yes" : "No"}</dd>
        <dt>Reachable over IPv6</dt>
        <dd>{report.publicIpv6 ? "Yes" : "No"}</dd>
        <dt>Router opens a port for friends (UPnP)</dt>
        <dd>{{ mapped: "Working", unavailable: "Not available", unknown: "Unknown" }[report.portMapping]}</dd>
      </dl>
    </div>
  );
}

export function NetworkCard(props: { settings: PageSettings; state: SettingsHolderState; holder: SettingsHolder; disabled: boolean }) {
  const { settings, holder, disabled } = props;
  return (
    <Card title="Network">
      <Switch label="Ask before anyone joins" checked={settings.requireApproval} disabled={disabled} onChange={(on) => void holder.save({ requireApproval: on })} />
      <Switch
        label="Include your local network address in invites"
        description="Helps friends on the same Wi-Fi or home network connect faster."
        checked={settings.inviteIncludeLan}
        disabled={disabled}
        onChange={(on) => void holder.save({ inviteIncludeLan: on })}
      />
      <Relays {...props} />
      <NetworkCheck />
    </Card>
  );
}
