// A failing test prints each copy's standard error and servers' logs (and what is on its screen and sound
// server) before the failure goes on to the test runner.
import { type Copy } from "./copy";

export async function reportingFailures<T>(copies: () => Copy[], body: () => Promise<T>): Promise<T> {
  try {
    return await body();
  } catch (error) {
    for (const copy of copies()) process.stderr.write(`${await copy.report().catch((e) => `(no report: ${e})`)}\n`);
    throw error;
  }
}
