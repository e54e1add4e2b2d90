// A relay of the friends' own on the suite's bridge: `quillmere-relay` (the build's tools/relay) in a
// namespace of its own, TLS on TCP 443 and STUN on UDP 7842 of its bridge address, with a certificate for its
// host name from a CA made for the run (certtool). The case's name server answers the host name with the
// relay's address, and a copy that is to trust the relay gets the machine's trust store with that CA added,
// as its own /etc/ssl (`trustIn`, before the copy starts: `ip netns exec` puts /etc/netns/<ns>/ssl in place
// of /etc/ssl), the way a user trusts a private CA.
//
// Guarantees: `stop` ends the relay (SIGTERM) and removes its folder; its log lines stay readable through
// `said` and `output` until then.
import { cpSync, appendFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { type NameServer } from "./dns";
import { type Host, type Net } from "./net";
import { executable } from "./paths";
import { type Child, runOrThrow, startInside } from "./processes";
import { waitFor } from "./wait";

// The relay beside the program in the build folder (src/app/quillmere, tools/relay/quillmere-relay), or
// QM_E2E_RELAY.
export function relayExecutable(): string {
  const path = process.env.QM_E2E_RELAY ?? join(dirname(executable()), "..", "..", "tools", "relay", "quillmere-relay");
  if (!existsSync(path)) throw new Error(`no relay at ${path}: build the target quillmere-relay (or set QM_E2E_RELAY)`);
  return path;
}

export class Relay {
  readonly host: Host;
  readonly hostName: string;
  readonly url: string;
  private folder: string;
  private child: Child;

  private constructor(host: Host, hostName: string, folder: string, child: Child) {
    this.host = host;
    this.hostName = hostName;
    this.url = `https://${hostName}`;
    this.folder = folder;
    this.child = child;
  }

  static async start(net: Net, names: NameServer, hostName: string): Promise<Relay> {
    const folder = mkdtempSync(join(tmpdir(), "qm-e2e-relay-"));
    const file = (name: string) => join(folder, name);
    writeFileSync(file("ca.tmpl"), `cn = "Friends' relay CA"\nca\ncert_signing_key\nexpiration_days = 2\n`);
    writeFileSync(file("server.tmpl"), `cn = "${hostName}"\ndns_name = "${hostName}"\ntls_www_server\nsigning_key\nencryption_key\nexpiration_days = 2\n`);
    const certtool = (args: string[]) => runOrThrow("certtool", args);
    await certtool(["--generate-privkey", "--key-type=ecdsa", "--outfile", file("ca.key")]);
    await certtool(["--generate-self-signed", "--load-privkey", file("ca.key"), "--template", file("ca.tmpl"), "--outfile", file("ca.pem")]);
    await certtool(["--generate-privkey", "--key-type=ecdsa", "--outfile", file("server.key")]);
    await certtool(["--generate-certificate", "--load-privkey", file("server.key"), "--load-ca-certificate", file("ca.pem"), "--load-ca-privkey", file("ca.key"), "--template", file("server.tmpl"), "--outfile", file("server.pem")]);
    const host = await net.addHost("relay");
    const child = startInside(host.ns, "quillmere-relay", relayExecutable(), ["--host", hostName, "--cert", file("server.pem"), "--key", file("server.key"), "--listen", `${host.address}:443`, "--stun", `${host.address}:7842`]);
    const relay = new Relay(host, hostName, folder, child);
    await waitFor(() => child.said(/serving/) || !child.running, { limitMs: 15_000, what: "the relay to serve", shown: () => child.output() });
    if (!child.running) throw new Error(`the relay ended: ${child.output()}`);
    names.serve(hostName, host.address);
    return relay;
  }

  // The machine's trust store with the relay's CA added, as the namespace's /etc/ssl.
  trustIn(ns: string): void {
    const ssl = `/etc/netns/${ns}/ssl`;
    cpSync("/etc/ssl", ssl, { recursive: true, verbatimSymlinks: true });
    appendFileSync(join(ssl, "certs", "ca-certificates.crt"), `\n${readFileSync(join(this.folder, "ca.pem"), "utf8")}`);
  }

  // Waits until a peer from `address` has logged in (the relay's own log line).
  async waitForLogin(address: string, limitMs: number): Promise<void> {
    const line = new RegExp(`logged in from ${address.replace(/\./g, "\\.")}:`);
    await waitFor(() => this.child.said(line), { limitMs, what: `a login at the relay from ${address}`, shown: () => this.child.output() });
  }

  said(pattern: RegExp): boolean {
    return this.child.said(pattern);
  }

  output(): string {
    return this.child.output();
  }

  async stop(): Promise<void> {
    await this.child.stop();
    rmSync(this.folder, { recursive: true, force: true });
  }
}
