// Readers of the network check's report and the blocked people list.
import { isObject, isOneOf } from "../contract/vocabulary";
import { HEX64, cutCodePoints } from "../text/text";
import { listCut, textCut } from "./settings";

export const RELAY_STATUSES = ["healthy", "unresolvable", "notGlobal", "unreachable", "notChecked"] as const;
export type RelayStatus = (typeof RELAY_STATUSES)[number];

export interface RelayRow {
  host: string;
  status: RelayStatus;
  home: boolean;
  latencyMs: number | null;
}

export interface NetworkReport {
  relays: RelayRow[];
  more: number;
  publicIpv4: boolean;
  publicIpv6: boolean;
  portMapping: "mapped" | "unavailable" | "unknown";
}

export function readNetworkReport(value: unknown): NetworkReport {
  const report = isObject(value) ? value : {};
  const { items, more } = listCut(report.relays, 8);
  const relays = items.map((entry): RelayRow => {
    const row = isObject(entry) ? entry : {};
    const latency = row.latencyMs;
    return {
      host: textCut(row.host, 260),
      status: isOneOf(RELAY_STATUSES, row.status) ? row.status : "notChecked",
      home: row.home === true,
      latencyMs: Number.isInteger(latency) && (latency as number) >= 0 && (latency as number) <= 60000 ? (latency as number) : null,
    };
  });
  return {
    relays,
    more,
    publicIpv4: report.publicIpv4 === true,
    publicIpv6: report.publicIpv6 === true,
    portMapping: isOneOf(["mapped", "unavailable", "unknown"] as const, report.portMapping) ? report.portMapping : "unknown",
  };
}

export interface BlockedPerson {
  id: string;
  name: string;
  fingerprint: string | null;
}

export const MAX_BLOCKED = 100;
const SHORT_ID = /^[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$/;

export function readBlocked(value: unknown, unblocked: ReadonlySet<string>): BlockedPerson[] {
  if (!Array.isArray(value)) return [];
  const out: BlockedPerson[] = [];
  const seen = new Set<string>();
  for (let i = 0; i < value.length && out.length < MAX_BLOCKED; i++) {
    const entry = value[i];
    if (!isObject(entry) || typeof entry.id !== "string" || !HEX64.test(entry.id)) continue;
    if (seen.has(entry.id) || unblocked.has(entry.id)) continue;
    seen.add(entry.id);
    const fingerprint = typeof entry.fingerprint === "string" && SHORT_ID.test(entry.fingerprint) ? entry.fingerprint : null;
    out.push({ id: entry.id, name: typeof entry.name === "string" ? textCut(entry.name, 64) : "", fingerprint });
  }
  return out;
}

export function relayStatusText(row: RelayRow): string {
  switch (row.status) {
    case "healthy":
      return row.latencyMs !== null ? `Working (${row.latencyMs} ms)` : "Working";
    case "unresolvable":
      return "Can't find this server";
    case "notGlobal":
      return "Points to a private address, so friends can't use it";
    case "unreachable":
      return "Can't connect";
    case "notChecked":
      return "Not checked";
  }
}

export { cutCodePoints };
