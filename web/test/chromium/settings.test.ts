// The Settings tab in Debian's chromium against the fake bridge: every card, a change sent as a patch, the
// notAvailable notice, relays, the shortcut recorder, the name, the network check and the blocked list;
// screenshots and axe in both schemes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Page } from "playwright-core";
import { axe } from "../support/axe";
import { type Chromium, launchChromium } from "../support/chromium";
import { hex, openPage, pageErrors, screenshot, sent } from "../support/page_session";
import { type PageServer, startPageServer } from "../support/page_server";

let browser: Chromium;
let server: PageServer;
const findings: string[] = [];

before(async () => {
  server = await startPageServer(process.env.QM_PAGE_DUMP!);
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (findings.length > 0) console.log(`axe findings (noted):\n${findings.join("\n")}`);
});

const appSent = (page: Page, type: string): Promise<Record<string, unknown>[]> => page.evaluate((t) => (window as any).__fake.appSent(t), type);

async function openSettings(options: Parameters<typeof openPage>[2] = {}): Promise<Page> {
  const page = await openPage(browser.context, server.url, options);
  await page.getByRole("tab", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "General" }).waitFor();
  return page;
}

describe("cards", () => {
  for (const scheme of ["dark", "light"] as const) {
    test(`every card shows the settings and a switch sends its key alone (${scheme})`, async () => {
      const page = await openSettings({
        colorScheme: scheme,
        setup: (h: string) => {
          const { answer } = (window as any).__fakeOutcomes;
          (window as any).__fake.scriptApp("listBlocked", () => answer({ type: "blocked", blocked: [{ id: h, name: "Mallory", fingerprint: "ABCD-EFGH-JKMN" }] }));
        },
        arg: hex(1),
      });
      for (const card of ["Streaming", "Network", "Privacy"]) await page.getByRole("heading", { name: card, exact: true }).waitFor();
      await page.getByRole("button", { name: "Unblock Mallory" }).waitFor();
      await screenshot(page, `settings-${scheme}`);
      await axe(page, `settings (${scheme})`, findings);
      const joinSounds = page.getByRole("switch", { name: "Join sounds" });
      assert.equal(await joinSounds.getAttribute("aria-checked"), "true");
      await joinSounds.click();
      await page.waitForFunction(() => document.querySelector('[role="switch"]')?.getAttribute("aria-checked") === "false");
      assert.deepEqual((await appSent(page, "updateSettings")).map((c) => c.patch), [{ joinSounds: false }]);
      await page.getByRole("radio", { name: /^Smooth 720p/ }).click();
      await page.waitForFunction(() => (window as any).__fake.appSent("updateSettings").length === 2);
      assert.deepEqual((await appSent(page, "updateSettings"))[1]!.patch, { quality: "smooth" });
      assert.deepEqual(pageErrors(page), []);
      await page.close();
    });
  }

  test("updateSettings notAvailable: the notice, its controls disabled, the others still work", async () => {
    const page = await openSettings({
      setup: (h: string) => {
        const fake = (window as any).__fake;
        const { answer, reject } = (window as any).__fakeOutcomes;
        fake.scriptApp("updateSettings", () => reject("notAvailable"));
        fake.scriptApp("getSettings", () => answer({ type: "settings", settings: { relayUrls: ["https://r.example.com"] } }));
        fake.scriptApp("forgetSeenViewers", () => answer({ type: "done" }));
        fake.scriptApp("listBlocked", () => answer({ type: "blocked", blocked: [{ id: h, name: "Mallory" }] }));
      },
      arg: hex(1),
    });
    await page.getByRole("switch", { name: "Join sounds" }).click();
    await page.getByRole("heading", { name: "Settings can't be changed yet" }).waitFor();
    await screenshot(page, "settings-not-available");
    for (const name of ["Join sounds", "Show on Discord profile", "Ask before anyone joins"]) assert.equal(await page.getByRole("switch", { name }).isDisabled(), true, name);
    assert.equal(await page.getByRole("button", { name: "Change shortcut" }).isDisabled(), true);
    assert.equal(await page.getByRole("textbox", { name: "Add a relay" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Remove https://r.example.com" }).isDisabled(), true);
    assert.equal(await page.getByRole("status", { name: "Settings status" }).textContent(), "");
    await page.getByRole("button", { name: "Forget viewers" }).click();
    await page.getByText("Remembered viewers were forgotten.").waitFor();
    await page.getByRole("button", { name: "Unblock Mallory" }).click();
    await page.getByText("You haven't blocked anyone.").waitFor();
    assert.deepEqual(await sent(page, "unblock"), [{ type: "unblock", viewerId: hex(1) }]);
    await page.getByRole("button", { name: "Use the default relays" }).click();
    await page.waitForFunction(() => (window as any).__fake.appSent("resetRelays").length === 1);
    await page.close();
  });
});

describe("network", () => {
  test("a typed relay is sent as its origin; refusals and the add limit show under the field", async () => {
    const page = await openSettings({
      setup: () => {
        const fake = (window as any).__fake;
        const { answer } = (window as any).__fakeOutcomes;
        let relays: string[] = [];
        const reply = () => answer({ type: "settings", settings: { relayUrls: relays } });
        fake.scriptApp("getSettings", reply);
        fake.scriptApp("updateSettings", (args: any) => {
          relays = args.cmd.patch.relayUrls ?? relays;
          return reply();
        });
      },
    });
    const field = page.getByRole("textbox", { name: "Add a relay" });
    await page.getByText("Using Quillmere's default relays.").waitFor();
    for (const [typed, origin] of [["Relay.Example.COM", "https://relay.example.com"], ["relay.example.com:8443", "https://relay.example.com:8443"], ["b.example.com:443", "https://b.example.com"], ["c.example.com", "https://c.example.com"]]) {
      await field.fill(typed!);
      await field.press("Enter");
      await page.getByRole("list", { name: "Your relays" }).getByText(origin!, { exact: true }).waitFor();
      assert.equal(await field.inputValue(), "");
    }
    for (const [typed, text] of [
      ["http://d.example.com", "The address must start with https://."],
      ["192.0.2.1", "Use the server's name, like relay.example.com, not an IP address."],
      ["RELAY.example.com", "That relay is already in the list."],
      ["d.example.com", "You can add up to 4 relays."],
    ]) {
      await field.fill(typed!);
      await page.getByRole("button", { name: "Add relay" }).click();
      await page.getByText(text!).waitFor();
    }
    assert.equal((await appSent(page, "updateSettings")).length, 4);
    await page.getByRole("button", { name: "Remove https://relay.example.com:8443" }).click();
    await page.waitForFunction(() => (window as any).__fake.appSent("updateSettings").length === 5);
    assert.deepEqual((await appSent(page, "updateSettings"))[4]!.patch, { relayUrls: ["https://relay.example.com", "https://b.example.com", "https://c.example.com"] });
    await page.close();
  });

  test("the network check shows a bar while it runs, then the report", async () => {
    const page = await openSettings({
      setup: () => {
        const { answer, delay } = (window as any).__fakeOutcomes;
        (window as any).__fake.scriptApp("runNetworkCheck", () =>
          delay(300, answer({ type: "networkReport", report: { relays: [{ host: "relay.example.com", status: "healthy", home: true, latencyMs: 23 }], publicIpv4: true, publicIpv6: false, portMapping: "mapped" } })),
        );
      },
    });
    await page.getByRole("button", { name: "Run network check" }).click();
    await page.getByRole("progressbar", { name: "Checking your network…" }).waitFor();
    await page.getByText("relay.example.com (main relay): Working (23 ms)").waitFor();
    await page.getByText("Your connection to the relay works.", { exact: false }).waitFor();
    await screenshot(page, "settings-network-check");
    await page.close();
  });
});

describe("blocked people", () => {
  test("a list of 150 shows the first 100, each with its fingerprint and its own unblock; a refused unblock keeps its row", async () => {
    const page = await openSettings({
      setup: (ids: string[]) => {
        const fake = (window as any).__fake;
        const { answer, reject } = (window as any).__fakeOutcomes;
        const blocked = ids.map((id, i) => ({ id, name: `Person ${i}`, fingerprint: i % 2 === 0 ? "ABCD-EFGH-JKMN" : undefined }));
        fake.scriptApp("listBlocked", () => answer({ type: "blocked", blocked }));
        fake.scriptNode("unblock", (args: any) => (args.cmd.viewerId === ids[7] ? reject("internal") : answer(null)));
      },
      arg: Array.from({ length: 150 }, (_, i) => hex(i)),
    });
    const list = page.getByRole("list", { name: "Blocked people" });
    await list.getByRole("listitem").nth(99).waitFor();
    const rows = await list.evaluate((ul) =>
      [...ul.children].map((li) => [li.querySelector("bdi")?.textContent, li.querySelector(".mono")?.textContent ?? null, li.querySelector("button")?.getAttribute("aria-label")]),
    );
    assert.deepEqual(
      rows,
      Array.from({ length: 100 }, (_, i) => [`Person ${i}`, i % 2 === 0 ? "ABCD-EFGH-JKMN" : null, `Unblock Person ${i}`]),
    );
    for (const i of [0, 57, 99]) await list.getByRole("button", { name: `Unblock Person ${i}`, exact: true }).waitFor();

    await list.getByRole("button", { name: "Unblock Person 57", exact: true }).click();
    await list.getByText("Person 57", { exact: true }).waitFor({ state: "detached" });
    await list.getByRole("button", { name: "Unblock Person 7", exact: true }).click();
    await list.getByRole("listitem").filter({ has: page.getByText("Person 7", { exact: true }) }).getByText("Couldn't unblock. Try again.").waitFor();
    assert.deepEqual(await sent(page, "unblock"), [
      { type: "unblock", viewerId: hex(57) },
      { type: "unblock", viewerId: hex(7) },
    ]);
    assert.equal(await list.getByText("Couldn't unblock. Try again.").count(), 1);
    assert.equal(await list.getByRole("button", { name: "Unblock Person 7", exact: true }).count(), 1);
    assert.deepEqual(pageErrors(page), []);
    await page.close();
  });
});

describe("general", () => {
  test("the shortcut comes from the physical key: Ctrl+Shift+B is taken, Shift+B refused, Escape ends", async () => {
    const page = await openSettings();
    await page.getByRole("button", { name: "Change shortcut" }).click();
    const record = page.getByRole("button", { name: "Press the new shortcut…" });
    await page.waitForFunction(() => document.activeElement?.textContent === "Press the new shortcut…");
    await page.keyboard.press("Shift+B");
    await page.getByText("That shortcut can't be used. Press Ctrl or Alt together with a letter, number or F-key. Esc cancels.").waitFor();
    await page.keyboard.press("Escape");
    await record.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.textContent === "Change shortcut");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement?.textContent === "Press the new shortcut…");
    await page.keyboard.press("Control+Shift+B");
    await page.waitForFunction(() => (window as any).__fake.appSent("updateSettings").length === 1);
    assert.deepEqual((await appSent(page, "updateSettings"))[0]!.patch, { pauseHotkey: "Ctrl+Shift+B" });
    await page.close();
  });

  test("the name is sent trimmed, read back and confirmed", async () => {
    const page = await openSettings({
      setup: () => {
        const fake = (window as any).__fake;
        const { answer } = (window as any).__fakeOutcomes;
        let name = "Ann";
        fake.scriptNode("setName", (args: any) => {
          name = args.cmd.name;
          return answer(null);
        });
        fake.script("app_startup", () => answer({ name, gameAudioSupported: false, audioMode: "none", gameVolume: 80, notices: [], engine: "ready" }));
      },
    });
    const field = page.getByRole("textbox", { name: "Your name" });
    await field.fill("   ");
    await page.getByRole("button", { name: "Save name" }).click();
    await page.getByText("Spaces alone don't count. Enter a name.").waitFor();
    await field.fill("  Bea  ");
    await field.press("Enter");
    await page.getByText("Name saved.").waitFor();
    await page.getByText("Friends see you as Bea.").waitFor();
    assert.deepEqual(await sent(page, "setName"), [{ type: "setName", name: "Bea" }]);
    assert.equal(await page.getByRole("radio", { name: /Game only/ }).isDisabled(), true);
    await page.close();
  });
});
