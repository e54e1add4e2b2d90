// One WebKitGTK session per suite: Xvfb and openbox started here, WebKitWebDriver on a free loopback port,
// and selenium-webdriver speaking to it (usingServer), which starts the page's test host.
import { type ChildProcess, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { webRequire } from "./modules";
import { FAKE_BRIDGE } from "./page_session";

export interface WebKitSession {
  driver: import("selenium-webdriver").WebDriver;
  display: string;
  close(): Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

function startXvfb(): Promise<{ process: ChildProcess; display: string }> {
  return new Promise((resolve, reject) => {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    let text = "";
    xvfb.stdio[3]!.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes("\n")) resolve({ process: xvfb, display: `:${text.trim()}` });
    });
    xvfb.on("error", reject);
    xvfb.on("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

async function waitForDriver(port: number): Promise<void> {
  for (let i = 0; i < 200; i++) {
    try {
      const response = await fetch(`http://127.0.0.1:${port}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("WebKitWebDriver did not start");
}

// Options: the fake bridge's script (the suites' own by default; null for a host with the real bridge),
// further arguments for the host, the name it gives its automation sessions, and more environment for it.
export interface WebKitOptions {
  fakeBridge?: string | null;
  args?: string[];
  browserName?: string;
  env?: Record<string, string>;
}

export async function startWebKit(host: string, options: WebKitOptions = {}): Promise<WebKitSession> {
  const { Builder } = webRequire("selenium-webdriver") as typeof import("selenium-webdriver");
  const xvfb = await startXvfb();
  const env = { ...process.env, ...options.env, DISPLAY: xvfb.display, WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: "1", GDK_BACKEND: "x11" };
  const openbox = spawn("openbox", [], { env, stdio: "ignore" });
  const children: ChildProcess[] = [xvfb.process, openbox];
  const stop = () => {
    for (const child of children.reverse()) child.kill();
  };
  let driver: import("selenium-webdriver").WebDriver;
  try {
    const port = await freePort();
    children.push(spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: "ignore" }));
    await waitForDriver(port);
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: options.browserName ?? "qm_page_webkit_host",
        "webkitgtk:browserOptions": {
          binary: host,
          args: ["--automation", ...(options.fakeBridge === null ? [] : [`--fake-bridge=${options.fakeBridge ?? FAKE_BRIDGE}`]), ...(options.args ?? [])],
        },
      })
      .build();
  } catch (error) {
    stop();
    throw error;
  }
  return {
    driver,
    display: xvfb.display,
    close: async () => {
      await driver.quit().catch(() => undefined);
      stop();
    },
  };
}

// The application's own window: quillmere-api-harness starts the application as the program does (real
// stores in a fresh data folder under a temporary HOME, the command API, the engine) with the embedded page
// and its policy, and WebKitWebDriver drives that window. With the fake bridge (the default) the shell gives
// the driven page the fake in place of its bridge, so the test scripts every answer; with `fakeBridge: null`
// the page talks to the application's back end. `args` go to the harness after its own. `scratch` is the
// harness's temporary folder (TMPDIR).
export async function startShell(harness: string, options: { fakeBridge?: string | null; args?: string[] } = {}): Promise<WebKitSession & { scratch: string }> {
  const scratch = mkdtempSync(join(tmpdir(), "qm-webkit-shell-"));
  for (const folder of ["home", "run"]) mkdirSync(join(scratch, folder), { mode: 0o700 });
  let session: WebKitSession;
  try {
    session = await startWebKit(harness, {
      fakeBridge: options.fakeBridge,
      browserName: "quillmere-api-harness",
      args: ["--real-page", ...(options.args ?? [])],
      env: {
        HOME: join(scratch, "home"),
        XDG_RUNTIME_DIR: join(scratch, "run"),
        TMPDIR: scratch,
        // WebKit's shared pointers under UBSan (see the file).
        UBSAN_OPTIONS: `print_stacktrace=1:halt_on_error=1:suppressions=${resolve("../scripts/ubsan-webkit.supp")}`,
      },
    });
  } catch (error) {
    rmSync(scratch, { recursive: true, force: true });
    throw error;
  }
  return {
    ...session,
    scratch,
    close: async () => {
      await session.close();
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}

// The page's scripts for a suite's session, which its before hook makes (hence read at each call): `run` runs
// one in the page; `until` waits for a condition it states and, when the wait runs out, says what the page
// showed.
export function pageScripts(session: () => WebKitSession, defaultTimeoutMs: number) {
  async function run<T>(script: string, ...args: unknown[]): Promise<T> {
    return session().driver.executeScript(script, ...args) as Promise<T>;
  }
  async function until(condition: string, what: string, timeoutMs = defaultTimeoutMs): Promise<void> {
    try {
      await session().driver.wait(async () => run<boolean>(`return !!(${condition});`), timeoutMs);
    } catch (error) {
      const shown = await run<string>("return document.body.innerText;").catch(() => "(no page)");
      throw new Error(`waiting for ${what}: ${(error as Error).message}; the page shows: ${shown}`);
    }
  }
  return { run, until };
}

// A script's expression for the button labelled `label` that is shown.
export const visibleButton = (label: string) =>
  `[...document.querySelectorAll('button')].find((b) => b.textContent === ${JSON.stringify(label)} && b.offsetParent !== null)`;
