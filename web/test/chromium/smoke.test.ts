import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { type Chromium, launchChromium } from "../support/chromium";
import { type PageServer, startPageServer } from "../support/page_server";

const fakeBridge = join(dirname(fileURLToPath(import.meta.url)), "..", "fake-bridge.js");
let browser: Chromium;
let server: PageServer;
before(async () => {
  server = await startPageServer(process.env.QM_PAGE_DUMP!);
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test("smoke", async () => {
  const page = await browser.context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && !m.location().url.endsWith("/favicon.ico") && errors.push(m.text()));
  await page.addInitScript({ path: fakeBridge });
  await page.goto(server.url);
  await page.getByRole("tab", { name: "Stream" }).waitFor();
  await page.evaluate(() => (window as any).__fake.push("node-event", { type: "sources", sources: [{ id: "A", name: "Game", kind: "window" }] }));
  await page.screenshot({ path: "/tmp/qm-smoke.png" });
  assert.deepEqual(errors, []);
  await page.close();
});
