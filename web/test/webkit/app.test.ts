// The page against the application's own back end in WebKitGTK: quillmere-api-harness starts the application
// as the program does (real stores in a fresh data folder under a temporary HOME, the command API, the bridge)
// with the embedded page and its policy, and lets WebKitWebDriver drive its window. The first run's name is
// saved through the engine, a setting changed on the page is stored and read back after a reload, and the
// removal dialog shows the back end's answer, and "Your fingerprint" is what python3 makes of the identity's
// public key.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startShell, pageScripts, visibleButton as button } from "../support/webkit";

const harness = process.env.QM_API_HARNESS!;
let session: Awaited<ReturnType<typeof startShell>>;
before(async () => {
  session = await startShell(harness, { fakeBridge: null });
});
after(async () => {
  await session?.close();
});

// Generous limits: the back end's first answers come from an ASan build on a loaded machine.
const { run, until } = pageScripts(() => session, 60_000);

const visibleText = (t: string) => `document.body.innerText.includes(${JSON.stringify(t)})`;
const joinSounds = "[...document.querySelectorAll('[role=switch]')].find((s) => document.getElementById(s.getAttribute('aria-labelledby'))?.textContent === 'Join sounds')";

// A fresh data folder has no name yet: the welcome form saves one through the engine and reads it back.
async function openSettings(): Promise<void> {
  await until("document.querySelector('[role=tab]') || document.querySelector('form input')", "the page to start on the back end's start-up answer");
  if (await run<boolean>("return !document.querySelector('[role=tab]');")) {
    await run("const f = document.querySelector('form input'); f.value = 'Ann'; f.dispatchEvent(new Event('input', { bubbles: true }));");
    await run("document.querySelector('form button[type=submit]').click();");
    await until("document.querySelector('[role=tab]')", "the sections after the name was saved");
  }
  await run(`${button("Settings")}.click();`);
  await until(joinSounds, "the settings from the back end");
}

test("a setting changed on the page is stored by the application and read back after a reload", async () => {
  await session.driver.get("qmapp://app/index.html");
  await openSettings();
  assert.equal(await run(`return ${joinSounds}.getAttribute('aria-checked');`), "true");
  await run(`${joinSounds}.click();`);
  await until(`${joinSounds}.getAttribute('aria-checked') === 'false' && !${joinSounds}.disabled`, "the saved setting");

  await session.driver.navigate().refresh();
  await openSettings();
  assert.equal(await run(`return ${joinSounds}.getAttribute('aria-checked');`), "false");
});

test("the removal dialog shows the back end's answer to prepareRemoval", async () => {
  await session.driver.get("qmapp://app/index.html");
  await openSettings();
  await run(`${button("Remove from this PC…")}.click();`);
  await until(visibleText("Removing Quillmere from this PC isn't available in this version yet."), "the back end's notAvailable");
  assert.equal(await run(`return !!${button("Check again")};`), false);
});

// The fingerprint as the protocol defines it, reckoned apart from the program: SHA-256 of the label, a NUL and
// the key; the top 60 bits in Crockford base32, three groups of four.
const SHORT_ID = `
import hashlib, sys
digest = hashlib.sha256(b"quillmere/fingerprint/1\\0" + bytes.fromhex(sys.argv[1])).digest()
value = int.from_bytes(digest[:8], "big") >> 4
text = "".join("0123456789ABCDEFGHJKMNPQRSTVWXYZ"[(value >> (55 - 5 * k)) & 31] for k in range(12))
print(text[:4] + "-" + text[4:8] + "-" + text[8:])
`;

test("About shows the identity key's fingerprint", async () => {
  await session.driver.get("qmapp://app/index.html");
  await openSettings();
  const shown = "[...document.querySelectorAll('dt')].find((d) => d.textContent === 'Your fingerprint')?.nextElementSibling?.querySelector('[role=img]')";
  await until(shown, "the fingerprint in About");
  const key = readFileSync(join(session.scratch, "harness-public-key"), "utf8");
  assert.match(key, /^[0-9a-f]{64}$/);
  const expected = execFileSync("python3", ["-c", SHORT_ID, key]).toString().trim();
  assert.equal(await run<string>(`return ${shown}.getAttribute('aria-label');`), expected);
  assert.equal(await run<string>(`return ${shown}.textContent;`), expected.replaceAll("-", ""));
});
