// Where the suite finds what it runs: the shipped executable (QM_E2E_EXECUTABLE, set by ctest) and the
// browser driver's client, loaded from web/node_modules whatever folder the bundle runs from.
import { createRequire } from "node:module";
import { join } from "node:path";

declare const __WEB_DIR__: string;
export const WEB_DIR = __WEB_DIR__;
export const webRequire = createRequire(join(WEB_DIR, "package.json"));

export function executable(): string {
  const path = process.env.QM_E2E_EXECUTABLE;
  if (!path) throw new Error("QM_E2E_EXECUTABLE is not set: run the suite through ctest (label e2e)");
  return path;
}

// Where failing runs keep their pictures and recordings (QM_E2E_KEEP, the build folder's tests/e2e/kept).
export function keptFolder(): string | null {
  return process.env.QM_E2E_KEEP ?? null;
}
