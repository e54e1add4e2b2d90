// A page that asks before the engine has started: the copy's name server holds the engine start's relay
// look-ups unanswered, so the engine is still starting when the user saves a name. The page hears "busy"
// at once (the engine's answer while it starts), says so in its own words, and once the look-ups are
// answered the engine becomes ready and the same name saves.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Copy } from "./support/copy";
import { NameServer } from "./support/dns";
import { Net } from "./support/net";
import { statusText, visibleText } from "./support/page";
import { executable } from "./support/paths";
import { reportingFailures } from "./support/report";
import { waitFor } from "./support/wait";

let net: Net;
let names: NameServer;
let copy: Copy;

before(async () => {
  net = await Net.create();
  names = await NameServer.start(`${net.subnet}.1`, { hold: true });
  copy = await Copy.start("C", net, executable(), { nameServer: names.address, nameTimeoutS: 2 });
});

after(async () => {
  names?.release();
  await copy?.stop();
  names?.close();
  await net?.destroy();
});

const parsed = (value: unknown) => (typeof value === "string" ? (() => { try { return JSON.parse(value); } catch { return value; } })() : value);

test("a command sent while the engine starts is answered busy, and works once it is ready", async () =>
  reportingFailures(
    () => [copy],
    async () => {
      const page = copy.page;
      await waitFor(() => names.asked.length > 0, { limitMs: 30_000, what: "the engine start's first relay look-up", shown: () => `asked: ${names.asked.join(", ")}` });

      const startup = await page.invoke("app_startup", {});
      assert.equal(startup.ok, true, `app_startup: ${JSON.stringify(startup)}`);
      assert.equal(parsed(startup.value).engine, "starting", `app_startup answered ${JSON.stringify(startup.value)}`);
      await page.until(`${statusText("App status")} === "Starting Quillmere…"`, '"Starting Quillmere…"');

      const refused = await page.invoke("node_command", { cmd: { type: "setName", name: "Cy" } });
      assert.deepEqual({ ok: refused.ok, value: parsed(refused.value) }, { ok: false, value: "busy" }, `node_command while starting: ${JSON.stringify(refused)}`);

      const field = await page.element("document.querySelector('form input')", "the welcome form's name field");
      await field.sendKeys("Cy");
      await page.click("Continue");
      await page.until(visibleText("Couldn't save your name. Try again."), "its words for the refusal", 5000);
      assert.equal(names.asked.length > 0 && copy.desktop !== null, true);

      names.release();
      await page.until(`${statusText("App status")} === ""`, "the engine ready (no start-up line)", 15_000);
      await page.click("Continue");
      await page.until("document.querySelector('[role=tab]')", "the tabs after the name was saved", 15_000);
      const saved = await page.invoke("app_command", { cmd: { type: "getSettings" } });
      assert.equal(parsed(saved.value)?.settings?.name, "Cy", `getSettings: ${JSON.stringify(saved)}`);
    },
  ));
