// A loopback server for the browser suites that answers with what serve_asset gives (bodies, content types
// and the policy header, dumped by qm_page_dump), and 404 for anything else.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { type Server, createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join, normalize } from "node:path";

export interface PageServer {
  url: string;
  csp: string;
  close(): Promise<void>;
}

export async function startPageServer(dumpTool: string): Promise<PageServer> {
  const dir = mkdtempSync(join(tmpdir(), "qm-page-"));
  execFileSync(dumpTool, [dir]);
  const csp = readFileSync(join(dir, "index.html.csp"), "utf8");
  const server: Server = createServer((request, response) => {
    let path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    if (path === "/") path = "/index.html";
    const file = join(dir, normalize(path));
    if (!file.startsWith(dir) || !existsSync(`${file}.type`)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      "Content-Type": readFileSync(`${file}.type`, "utf8"),
      "Content-Security-Policy": readFileSync(`${file}.csp`, "utf8"),
    });
    response.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    csp,
    close: () =>
      new Promise((resolve) =>
        server.close(() => {
          rmSync(dir, { recursive: true, force: true });
          resolve();
        }),
      ),
  };
}
