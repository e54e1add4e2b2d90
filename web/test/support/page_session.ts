// Opening the page in a browser suite: the fake bridge first, then the test's own script for it, then the
// page; helpers to push events and read what the page sent.
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { BrowserContext, Page } from "playwright-core";

export const FAKE_BRIDGE = join(dirname(fileURLToPath(import.meta.url)), "..", "fake-bridge.js");

export interface OpenOptions<A> {
  setup?: (arg: any) => void;
  arg?: A;
  colorScheme?: "light" | "dark" | "no-preference";
  clock?: boolean;
}

export async function openPage<A>(context: BrowserContext, url: string, options: OpenOptions<A> = {}): Promise<Page> {
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  (page as unknown as { qmErrors: string[] }).qmErrors = errors;
  await page.emulateMedia({ colorScheme: options.colorScheme ?? "dark" });
  if (options.clock) await page.clock.install({ time: 1_000_000 });
  await page.addInitScript({ path: FAKE_BRIDGE });
  if (options.setup) await page.addInitScript(options.setup as (arg: unknown) => void, options.arg);
  await page.goto(url);
  return page;
}

export function pageErrors(page: Page): string[] {
  return (page as unknown as { qmErrors: string[] }).qmErrors;
}

export async function push(page: Page, event: string, payload: unknown): Promise<void> {
  await page.evaluate(([name, body]) => (window as any).__fake.push(name, body), [event, payload] as const);
}

export async function nodeEvent(page: Page, payload: unknown): Promise<void> {
  await push(page, "node-event", payload);
}

export async function sent(page: Page, type: string): Promise<Record<string, unknown>[]> {
  return page.evaluate((t) => (window as any).__fake.sent(t), type);
}

export async function windowCalls(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as any).__fake.windowCalls);
}

export async function screenshot(page: Page, name: string): Promise<void> {
  const dir = process.env.QM_SCREENSHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

export const hex = (n: number) => n.toString(16).padStart(64, "0");
