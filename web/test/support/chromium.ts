// One Debian chromium per suite, driven through playwright-core (never a downloaded browser), with a fresh
// profile and no background traffic.
import { execSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext } from "playwright-core";
import { webRequire } from "./modules";

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export interface Chromium {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchChromium(options: { reducedMotion?: boolean } = {}): Promise<Chromium> {
  const { chromium } = webRequire("playwright-core") as typeof import("playwright-core");
  const executablePath = execSync("command -v chromium", { shell: "/bin/sh" }).toString().trim();
  const profile = mkdtempSync(join(tmpdir(), "qm-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 480, height: 760 },
    reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
