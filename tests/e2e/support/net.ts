// A small network of the suite's own: a bridge in a namespace of its own (so that the machine's firewall
// never sees the bridged packets), one namespace per copy with one address on the bridge's /24 subnet, and
// one more address on it for this process (a veth into the bridge's namespace), through which the test
// reaches each copy's WebKitWebDriver. No namespace has a default route: nothing a copy sends can leave
// the bridge. Everything is named after this process's id and removed by `destroy`, also at process exit.
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { runOrThrow, run } from "./processes";

export interface Host {
  ns: string;
  address: string;
}

const made = new Set<Net>();
process.on("exit", () => {
  for (const net of made) net.destroySync();
});

export class Net {
  readonly tag: string;
  readonly subnet: string; // "11.213.N"
  private hosts: Host[] = [];
  private next = 10;
  private switchNs: string;
  private hostLink: string;

  private constructor(tag: string, subnet: string) {
    this.tag = tag;
    this.subnet = subnet;
    this.switchNs = `qe2e-${tag}-switch`;
    this.hostLink = `qe${tag}h`;
  }

  // A bridge with this process's own address (.1) on a /24 that no interface of this machine uses yet. The
  // range is a global one (11.0.0.0/8, never routed to this machine's own networks): an invite carries its
  // streamer's public addresses only, so copies on private addresses could not reach each other without
  // a relay, as two PCs on the internet could not.
  static async create(): Promise<Net> {
    const tag = process.pid.toString(36);
    const used = await runOrThrow("ip", ["-4", "-o", "addr", "show"]);
    let subnet = "";
    for (let attempt = 0; attempt < 64 && !subnet; attempt++) {
      const candidate = `11.213.${(process.pid + attempt * 37) % 250}`;
      if (!used.includes(` ${candidate}.`)) subnet = candidate;
    }
    if (!subnet) throw new Error("no free 11.213.x.0/24 subnet");
    const net = new Net(tag, subnet);
    made.add(net);
    const sw = net.switchNs;
    await net.ip(["netns", "add", sw]);
    await net.ip(["-n", sw, "link", "add", "br0", "type", "bridge"]);
    await net.ip(["-n", sw, "link", "set", "br0", "up"]);
    // This process's leg: qe<tag>h here, its peer on the bridge.
    await net.ip(["link", "add", net.hostLink, "type", "veth", "peer", "name", "up0", "netns", sw]);
    await net.ip(["-n", sw, "link", "set", "up0", "master", "br0", "up"]);
    await net.ip(["addr", "add", `${subnet}.1/24`, "dev", net.hostLink]);
    await net.ip(["link", "set", net.hostLink, "up"]);
    return net;
  }

  // A namespace with loopback and one address on the bridge.
  async addHost(name: string): Promise<Host> {
    const index = this.next++; // taken before the first await: copies are added at the same time
    const ns = `qe2e-${this.tag}-${name}`;
    this.hosts.push({ ns, address: `${this.subnet}.${index}` });
    const port = `p${index}`;
    await this.ip(["netns", "add", ns]);
    await this.ip(["-n", ns, "link", "set", "lo", "up"]);
    await this.ip(["-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", this.switchNs]);
    await this.ip(["-n", this.switchNs, "link", "set", port, "master", "br0", "up"]);
    const address = `${this.subnet}.${index}`;
    await this.ip(["-n", ns, "addr", "add", `${address}/24`, "dev", "eth0"]);
    await this.ip(["-n", ns, "link", "set", "eth0", "up"]);
    return { ns, address };
  }

  // The ids of the processes still running in a host's namespace.
  async pidsIn(host: Host): Promise<number[]> {
    const ran = await run("ip", ["netns", "pids", host.ns]);
    return ran.stdout
      .split(/\s+/)
      .filter((word) => word !== "")
      .map(Number);
  }

  // Drops UDP between two addresses of the bridge, both ways, in the bridge itself (TCP still passes, so a
  // relay's TLS does); `allowUdp` lifts every such drop.
  async blockUdpBetween(one: string, other: string): Promise<void> {
    const rules = `table bridge qe2e_block {
  chain forward { type filter hook forward priority 0; policy accept;
    ip saddr ${one} ip daddr ${other} meta l4proto udp drop;
    ip saddr ${other} ip daddr ${one} meta l4proto udp drop; }
}
`;
    await runOrThrow("ip", ["netns", "exec", this.switchNs, "nft", "-f", "-"], { input: rules });
  }

  async allowUdp(): Promise<void> {
    await run("ip", ["netns", "exec", this.switchNs, "nft", "delete", "table", "bridge", "qe2e_block"]);
  }

  async destroy(): Promise<void> {
    this.destroySync();
  }

  destroySync(): void {
    if (!made.has(this)) return;
    made.delete(this);
    for (const name of [...this.hosts.map((host) => host.ns), this.switchNs]) {
      try {
        execFileSync("ip", ["netns", "del", name], { stdio: "ignore" });
      } catch {
        // already gone
      }
      rmSync(`/etc/netns/${name}`, { recursive: true, force: true });
    }
    try {
      execFileSync("ip", ["link", "del", this.hostLink], { stdio: "ignore" });
    } catch {
      // went with the switch's namespace
    }
  }

  private async ip(args: string[]): Promise<void> {
    await runOrThrow("ip", args);
  }
}
