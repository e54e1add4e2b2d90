// A name server of the test's own on this process's bridge address (port 53), which a copy's namespace
// is pointed at (its /etc/netns/<ns>/resolv.conf, which `ip netns exec` puts in place of /etc/resolv.conf).
// It answers every question "no such name" at once, or, while held, keeps the questions unanswered until
// `release`: the program's engine start looks up its relays before it binds, so a held server keeps the
// engine starting for as long as the test needs (within the engine's own bind limit). A name given to
// `serve` (a relay's, say) is answered with its one IPv4 address instead.
import { createSocket, type Socket } from "node:dgram";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";

interface Question {
  message: Buffer;
  port: number;
  address: string;
}

export class NameServer {
  private socket: Socket;
  private held: Question[] = [];
  private names = new Map<string, string>();
  private holding: boolean;
  readonly asked: string[] = [];
  readonly address: string;

  private constructor(socket: Socket, address: string, hold: boolean) {
    this.socket = socket;
    this.address = address;
    this.holding = hold;
    socket.on("message", (message, from) => {
      this.asked.push(questionName(message));
      const question = { message, port: from.port, address: from.address };
      if (this.holding) this.held.push(question);
      else this.answer(question);
    });
  }

  static start(address: string, options: { hold?: boolean } = {}): Promise<NameServer> {
    const socket = createSocket("udp4");
    return new Promise((resolve, reject) => {
      socket.once("error", reject);
      socket.bind(53, address, () => resolve(new NameServer(socket, address, options.hold ?? false)));
    });
  }

  // Holds every later question until `release`.
  hold(): void {
    this.holding = true;
  }

  // Answers what was held and every later question at once.
  release(): void {
    this.holding = false;
    for (const question of this.held.splice(0)) this.answer(question);
  }

  // From now on `name` (any letter case, with or without its final dot) has the one IPv4 address `address`
  // and no IPv6 address; every other name stays unknown.
  serve(name: string, address: string): void {
    this.names.set(name.toLowerCase().replace(/\.$/, ""), address);
  }

  close(): void {
    this.socket.close();
  }

  private answer(question: Question): void {
    if (question.message.length < 12) return;
    const served = this.names.get(questionName(question.message).toLowerCase());
    if (served !== undefined) return this.answerServed(question, served);
    const reply = Buffer.from(question.message);
    // QR set, opcode and RD kept; RA set; RCODE 3 (no such name); no answers.
    reply[2] = 0x80 | (question.message[2]! & 0x79);
    reply[3] = 0x80 | 3;
    reply.writeUInt16BE(0, 6);
    reply.writeUInt16BE(0, 8);
    reply.writeUInt16BE(0, 10);
    this.socket.send(reply.subarray(0, questionEnd(reply)), question.port, question.address);
  }

  // A served name: its address for an A question, no records (but no error) for any other type.
  private answerServed(question: Question, address: string): void {
    const end = questionEnd(question.message);
    const header = Buffer.from(question.message.subarray(0, end));
    header[2] = 0x84 | (question.message[2]! & 0x79); // QR, AA; opcode and RD kept
    header[3] = 0x80; // RA, no error
    const isA = questionType(question.message) === 1;
    header.writeUInt16BE(isA ? 1 : 0, 6);
    header.writeUInt16BE(0, 8);
    header.writeUInt16BE(0, 10);
    const record = Buffer.alloc(16);
    record.writeUInt16BE(0xc00c, 0); // the question's name
    record.writeUInt16BE(1, 2); // A
    record.writeUInt16BE(1, 4); // IN
    record.writeUInt32BE(60, 6);
    record.writeUInt16BE(4, 10);
    address.split(".").forEach((octet, i) => record.writeUInt8(Number(octet), 12 + i));
    this.socket.send(isA ? Buffer.concat([header, record]) : header, question.port, question.address);
  }
}

function questionType(message: Buffer): number {
  const end = questionEnd(message);
  return end >= 16 ? message.readUInt16BE(end - 4) : 0;
}

function questionEnd(message: Buffer): number {
  let at = 12;
  while (at < message.length && message[at] !== 0) at += message[at]! + 1;
  return Math.min(at + 5, message.length);
}

function questionName(message: Buffer): string {
  const labels: string[] = [];
  let at = 12;
  while (at < message.length && message[at] !== 0) {
    labels.push(message.subarray(at + 1, at + 1 + message[at]!).toString());
    at += message[at]! + 1;
  }
  return labels.join(".");
}

// The namespace's own resolv.conf, naming `server` (an address on the bridge, or 127.0.0.1 for none): one
// try per question, given up after `timeoutS`.
export function pointNamespaceAt(ns: string, server: string, timeoutS = 1): void {
  mkdirSync(`/etc/netns/${ns}`, { recursive: true });
  writeFileSync(`/etc/netns/${ns}/resolv.conf`, `nameserver ${server}\noptions attempts:1 timeout:${timeoutS}\n`);
}

export function forgetNamespace(ns: string): void {
  rmSync(`/etc/netns/${ns}`, { recursive: true, force: true });
}
