// Navigation to first contentful paint in WebKitGTK: the page against a static copy of its first screen (its
// DOM as drawn, scripts removed) served through the same scheme handler under the same policy. Goal: the
// page's median at most 1.2× the copy's. Medians of 20 each, the two taken in turns in one run.
//   QM_WEBKIT_HOST=build/…/qm_page_webkit_host node build.mjs --bench DIR && node DIR/first_paint.bench.mjs
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startWebKit } from "../test/support/webkit";

const SAMPLES = 20;
const folder = mkdtempSync(join(tmpdir(), "qm-first-paint-"));
const copy = join(folder, "first-screen.html");
writeFileSync(copy, "");
const fakeBridge = join(dirname(fileURLToPath(import.meta.url)), "fake-bridge.js");
const session = await startWebKit(process.env.QM_WEBKIT_HOST!, { fakeBridge, args: [`--static-copy=${copy}`] });

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

const firstPaint = `
  const done = arguments[arguments.length - 1];
  const look = () => {
    const entry = performance.getEntriesByName('first-contentful-paint')[0];
    if (entry) done(entry.startTime); else setTimeout(look, 5);
  };
  look();`;

async function sample(url: string): Promise<number> {
  await session.driver.get(url);
  return (await session.driver.executeAsyncScript(firstPaint)) as number;
}

try {
  // The first screen as a user first sees it: the page with the fake bridge's default start-up reply.
  await session.driver.get("qmapp://app/index.html");
  await session.driver.wait(async () => session.driver.executeScript("return !!document.querySelector('.app')"), 10_000);
  const dom = (await session.driver.executeScript("return document.documentElement.outerHTML")) as string;
  writeFileSync(copy, `<!doctype html>\n${dom.replace(/<script\b[^>]*>[\s\S]*?<\/script>/g, "")}`);

  const page: number[] = [];
  const still: number[] = [];
  for (let i = 0; i < SAMPLES; i++) {
    page.push(await sample("qmapp://app/index.html"));
    still.push(await sample("qmapp://app/static-copy.html"));
  }
  const ratio = median(page) / median(still);
  console.log(
    `first contentful paint: page ${median(page).toFixed(1)} ms, static copy ${median(still).toFixed(1)} ms, ratio ${ratio.toFixed(2)} (goal ≤ 1.2)`,
  );
} finally {
  await session.close();
  rmSync(folder, { recursive: true, force: true });
}
