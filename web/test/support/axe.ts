// axe-core in the page: violations fail the test, except the ones noted (listed with their reason).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { webRequire } from "./modules";

const axeSource = readFileSync(webRequire.resolve("axe-core/axe.min.js"), "utf8");

// Contrast follows the fixed colour tokens; a name inside directional isolates is not matched against the
// visible label by axe.
const NOTED = ["color-contrast", "label-content-name-mismatch"];

export async function axe(page: Page, screen: string, findings: string[]): Promise<void> {
  await page.evaluate(axeSource);
  const violations: { id: string; nodes: { target: string[] }[] }[] = await page.evaluate(async () =>
    (await (window as any).axe.run(document)).violations.map((v: any) => ({ id: v.id, nodes: v.nodes.map((n: any) => ({ target: n.target })) })),
  );
  for (const violation of violations) {
    if (NOTED.includes(violation.id)) findings.push(`${screen}: ${violation.id} on ${violation.nodes.length} nodes`);
  }
  assert.deepEqual(
    violations.filter((v) => !NOTED.includes(v.id)).map((v) => `${v.id} ${JSON.stringify(v.nodes.map((n) => n.target))}`),
    [],
    `axe on ${screen}`,
  );
}
