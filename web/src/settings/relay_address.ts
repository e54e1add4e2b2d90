// The check of a typed relay address: an https origin with a DNS name as its host (lower-cased, the port only
// when it is not 443), or the sentence that says what is wrong.
export const RELAY_FIELD_MAX = 269;

export type RelayCheck = { ok: true; origin: string } | { ok: false; text: string };

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const FOUR_NUMBERS = /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/;

function isDnsName(host: string): boolean {
  if (host.length < 1 || host.length > 253) return false;
  const labels = host.split(".");
  return labels.length >= 2 && labels.every((label) => LABEL.test(label));
}

export function checkRelayAddress(typed: string): RelayCheck {
  const text = typed.trim();
  if (text === "") return { ok: false, text: "Enter a relay address." };
  if (text.length > RELAY_FIELD_MAX) return { ok: false, text: "That address is too long." };
  let url: URL;
  try {
    url = new URL(text.includes("://") ? text : `https://${text}`);
  } catch {
    return { ok: false, text: "That isn't a web address." };
  }
  if (url.protocol !== "https:") return { ok: false, text: "The address must start with https://." };
  if (url.username !== "" || url.password !== "" || url.search !== "" || url.hash !== "" || url.pathname !== "/" || /[?#@]/.test(text)) {
    return { ok: false, text: "Use only the server name, like relay.example.com." };
  }
  const host = url.hostname;
  if (host.startsWith("[") || FOUR_NUMBERS.test(host) || !isDnsName(host)) {
    return { ok: false, text: "Use the server's name, like relay.example.com, not an IP address." };
  }
  return { ok: true, origin: `https://${host}${url.port !== "" && url.port !== "443" ? `:${url.port}` : ""}` };
}
