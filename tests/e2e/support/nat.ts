// A home router on the suite's bridge: a namespace whose one bridge address is the NAT's public address, and
// behind it a LAN (a bridge of its own, 10.x.y.0/24) with one namespace per PC. The router masquerades what
// its PCs send to the bridge (Linux conntrack: the source port kept while it is free, so the mapping is
// endpoint-independent) and drops what arrives from the bridge unasked, except the test process's own
// connections to a PC's WebKitWebDriver port, which the test needs to drive that PC's page (this process
// routes the LAN through the router's public address). Every PC's resolv.conf is its copy's, as on the
// bridge.
//
// Guarantees: the LAN's namespaces are removed by `destroy`, also at process exit; the router's namespace is
// the bridge's (`Net` removes it), and this process's route to the LAN goes with this process's link.
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { DRIVER_PORT } from "./copy";
import { type Host, type Net } from "./net";
import { run, runOrThrow } from "./processes";

const made = new Set<Nat>();
process.on("exit", () => {
  for (const nat of made) nat.destroySync();
});

let lans = 0;

export class Nat {
  // The router's address on the bridge: every PC behind it reaches the bridge from there.
  readonly publicAddress: string;
  readonly lan: string; // "10.x.y"
  private router: Host;
  private net: Net;
  private hosts: string[] = [];
  private next = 10;

  private constructor(net: Net, router: Host, lan: string) {
    this.net = net;
    this.router = router;
    this.publicAddress = router.address;
    this.lan = lan;
  }

  static async create(net: Net, name: string): Promise<Nat> {
    const router = await net.addHost(name);
    const used = await runOrThrow("ip", ["-4", "-o", "route", "show"]);
    let lan = "";
    for (let attempt = 0; attempt < 64 && !lan; attempt++) {
      const candidate = `10.${100 + ((process.pid + attempt) % 150)}.${lans++ % 250}`;
      if (!used.includes(`${candidate}.`)) lan = candidate;
    }
    if (!lan) throw new Error("no free 10.x.y.0/24 subnet for a LAN");
    const nat = new Nat(net, router, lan);
    made.add(nat);
    const ns = router.ns;
    await runOrThrow("ip", ["-n", ns, "link", "add", "lan", "type", "bridge"]);
    await runOrThrow("ip", ["-n", ns, "addr", "add", `${lan}.1/24`, "dev", "lan"]);
    await runOrThrow("ip", ["-n", ns, "link", "set", "lan", "up"]);
    await runOrThrow("ip", ["netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"]);
    const rules = `table inet qe2e_nat {
  chain forward { type filter hook forward priority 0; policy accept;
    ct state established,related accept;
    iifname "eth0" ip saddr ${net.subnet}.1 tcp dport ${DRIVER_PORT} accept;
    iifname "eth0" drop; }
  chain postrouting { type nat hook postrouting priority 100; policy accept;
    oifname "eth0" masquerade; }
}
`;
    await runOrThrow("ip", ["netns", "exec", ns, "nft", "-f", "-"], { input: rules });
    await runOrThrow("ip", ["route", "add", `${lan}.0/24`, "via", router.address]);
    return nat;
  }

  // A PC on the LAN: its namespace with loopback and one LAN address, its default route through the router.
  async addHost(name: string): Promise<Host> {
    const index = this.next++;
    const ns = `qe2e-${this.net.tag}-${name}`;
    this.hosts.push(ns);
    const port = `l${index}`;
    const address = `${this.lan}.${index}`;
    await runOrThrow("ip", ["netns", "add", ns]);
    await runOrThrow("ip", ["-n", ns, "link", "set", "lo", "up"]);
    await runOrThrow("ip", ["-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", this.router.ns]);
    await runOrThrow("ip", ["-n", this.router.ns, "link", "set", port, "master", "lan", "up"]);
    await runOrThrow("ip", ["-n", ns, "addr", "add", `${address}/24`, "dev", "eth0"]);
    await runOrThrow("ip", ["-n", ns, "link", "set", "eth0", "up"]);
    await runOrThrow("ip", ["-n", ns, "route", "add", "default", "via", `${this.lan}.1`]);
    return { ns, address };
  }

  // The router's connection tracking: one line per flow (conntrack's own view, for a failure's report).
  async flows(): Promise<string> {
    const ran = await run("ip", ["netns", "exec", this.router.ns, "cat", "/proc/net/nf_conntrack"]);
    return ran.code === 0 ? ran.stdout : `(no flows: ${ran.stderr.trim()})`;
  }

  async destroy(): Promise<void> {
    this.destroySync();
  }

  destroySync(): void {
    if (!made.has(this)) return;
    made.delete(this);
    for (const ns of this.hosts) {
      try {
        execFileSync("ip", ["netns", "del", ns], { stdio: "ignore" });
      } catch {
        // already gone
      }
      rmSync(`/etc/netns/${ns}`, { recursive: true, force: true });
    }
  }
}
