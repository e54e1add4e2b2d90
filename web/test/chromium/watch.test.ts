// The Watch tab in Debian's chromium against the fake bridge: the invite form, the confirmation dialog, retry,
// remove and its focus moves, the countdown, tiles, the layout picker and saved layouts; screenshots and axe
// in both schemes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Page } from "playwright-core";
import { axe } from "../support/axe";
import { type Chromium, launchChromium } from "../support/chromium";
import { nodeEvent, openPage, pageErrors, screenshot, sent } from "../support/page_session";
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

const invite = (n: number) => `quillmere://join/${"A".repeat(n)}`;
const row = (id: string, extra: Record<string, unknown> = {}) => ({ watchId: id, state: "watching", streamerName: `Streamer ${id}`, fingerprint: "ABCD-EFGH-JKMN", volume: 80, ...extra });
const status = (id: string, state: string, extra: Record<string, unknown> = {}) => ({ type: "watchStatus", watchId: id, state, streamerName: "Bo", fingerprint: "ABCD-EFGH-JKMN", ...extra });

async function openWatch(options: Parameters<typeof openPage>[2] = {}): Promise<Page> {
  const page = await openPage(browser.context, server.url, options);
  await page.getByRole("tab", { name: "Watch" }).click();
  await page.getByRole("textbox", { name: "Invite" }).waitFor();
  return page;
}

const waitFocus = (page: Page, selector: string) => page.waitForFunction((s) => document.activeElement === document.querySelector(s), selector);

describe("invite form", () => {
  test("a padded deep link is sent trimmed; refusals show their reason and send nothing", async () => {
    const page = await openWatch();
    const field = page.getByRole("textbox", { name: "Invite" });
    await field.fill(`  ${invite(79)}  `);
    await page.getByRole("button", { name: "Add stream" }).click();
    await page.waitForFunction(() => (window as any).__fake.sent("addWatch").length === 1);
    assert.deepEqual(await sent(page, "addWatch"), [{ type: "addWatch", invite: invite(79) }]);
    assert.equal(await field.inputValue(), "");
    for (const [text, reason] of [
      [invite(78), "That doesn't look like a Quillmere invite. Copy the whole link from Discord and paste it again."],
      ["   ", "Paste an invite first."],
      ["A".repeat(513), "That's too long to be an invite."],
    ] as const) {
      await field.fill(text);
      await field.press("Enter");
      await page.getByRole("alert", { name: "Invite problem" }).getByText(reason).waitFor();
      assert.equal(await field.getAttribute("aria-invalid"), "true");
    }
    await screenshot(page, "watch-invite-refused");
    await field.fill("x");
    assert.equal(await field.getAttribute("aria-invalid"), null);
    assert.equal((await sent(page, "addWatch")).length, 1);
    assert.deepEqual(pageErrors(page), []);
    await page.close();
  });

  test("three rows and an unanswered confirmation fill the tab: the full text, nothing sent", async () => {
    const page = await openWatch();
    await nodeEvent(page, { type: "watching", watches: [row("w1"), row("w2"), row("w3")] });
    await nodeEvent(page, status("w4", "confirming"));
    await page.getByRole("dialog").waitFor();
    // The form behind the dialog is reached by the test directly.
    await page.evaluate(() => {
      const input = document.querySelector<HTMLInputElement>('input[placeholder="quillmere://join/…"]')!;
      input.form!.requestSubmit();
    });
    await page.getByRole("alert", { name: "Invite problem" }).getByText("You're watching 4 streams, the most at once. Remove one to add another.").waitFor();
    assert.equal((await sent(page, "addWatch")).length, 0);
    await page.close();
  });
});

describe("confirmation", () => {
  for (const scheme of ["dark", "light"] as const) {
    test(`a different key and a custom relay (${scheme}): Watch waits for the switch and sends the host`, async () => {
      const page = await openWatch({ colorScheme: scheme });
      await nodeEvent(page, status("w1", "confirming", {
        streamerName: "\u202eBo",
        knownStreamer: { type: "sameNameDifferentKey", knownName: "Bo", knownFingerprint: "WXYZ-2345-6789" },
        customRelayHost: "relay.friend.example",
      }));
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      assert.equal(await dialog.getByRole("heading").textContent(), "Watch \u2068Bo\u2069's stream?");
      await dialog.getByText("The Bo you know:").waitFor();
      await dialog.getByText("WXYZ 2345 6789").waitFor();
      const watch = dialog.getByRole("button", { name: "Watch" });
      assert.equal(await watch.isDisabled(), true);
      await screenshot(page, `watch-confirm-${scheme}`);
      await axe(page, `confirmation (${scheme})`, findings);
      await dialog.getByRole("switch", { name: "Use this relay" }).click();
      await watch.click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(await sent(page, "confirmWatch"), [{ type: "confirmWatch", watchId: "w1", customRelayConsent: "relay.friend.example" }]);
      await page.close();
    });
  }

  test("an unusable relay keeps Watch disabled; Cancel removes the watch, focuses the input and ignores its statuses", async () => {
    const page = await openWatch();
    await nodeEvent(page, status("w1", "confirming", { customRelayHost: "relay.example.com:8443" }));
    const dialog = page.getByRole("dialog");
    await dialog.getByText("This invite uses a relay Quillmere can't show. Ask your friend for a new invite.").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Watch" }).isDisabled(), true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await waitFocus(page, 'input[placeholder="quillmere://join/…"]');
    assert.deepEqual(await sent(page, "removeWatch"), [{ type: "removeWatch", watchId: "w1" }]);
    await nodeEvent(page, status("w1", "denied"));
    await page.getByText("Paste an invite from Discord to watch a friend.").waitFor();
    assert.equal(await page.getByText("didn't let you in").count(), 0);
    await page.close();
  });

  test("a refused confirmWatch brings the dialog back with the error", async () => {
    const page = await openWatch({
      setup: () => {
        const { reject } = (window as any).__fakeOutcomes;
        (window as any).__fake.scriptNode("confirmWatch", () => reject("busy"));
      },
    });
    await nodeEvent(page, status("w1", "confirming", { knownStreamer: { type: "known", savedName: " " } }));
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Known: Unnamed streamer").waitFor();
    await dialog.getByRole("button", { name: "Watch" }).click();
    await dialog.getByRole("alert").getByText("Something went wrong. Try again.").waitFor();
    await page.getByRole("alert", { name: "Watch error" }).getByText("Something went wrong. Try again.").waitFor();
    await page.close();
  });
});

describe("entries", () => {
  test("remove moves focus to the next entry's Remove, then the previous one, then the input", async () => {
    const page = await openWatch();
    await nodeEvent(page, { type: "watching", watches: [row("w1"), row("w2"), row("w3")] });
    await page.getByRole("heading", { name: "Watching (3 of 4)" }).waitFor();
    await page.getByRole("button", { name: "Remove Streamer w2" }).click();
    await waitFocus(page, '[data-remove="w3"]');
    await page.getByRole("button", { name: "Remove Streamer w3" }).click();
    await waitFocus(page, '[data-remove="w1"]');
    await page.getByRole("button", { name: "Remove Streamer w1" }).click();
    await waitFocus(page, 'input[placeholder="quillmere://join/…"]');
    assert.deepEqual((await sent(page, "removeWatch")).map((c) => c.watchId), ["w2", "w3", "w1"]);
    await page.close();
  });

  test("Try again for notAdmitted once, again after a failed send; none for an outdated streamer", async () => {
    const page = await openWatch({
      setup: () => {
        const { reject } = (window as any).__fakeOutcomes;
        (window as any).__fake.scriptNode("confirmWatch", () => reject("full"));
      },
    });
    await nodeEvent(page, status("w1", "denied", { message: "notAdmitted" }));
    await nodeEvent(page, status("w2", "denied", { message: "streamerOutdated", streamerName: "Cy" }));
    await page.getByText("Cy has an older Quillmere. Ask them to update.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Try again with Cy" }).count(), 0);
    await page.getByRole("button", { name: "Try again with Bo" }).click();
    await page.getByRole("alert", { name: "Watch error" }).getByText("Something went wrong. Try again.").waitFor();
    await page.getByRole("button", { name: "Try again with Bo" }).waitFor();
    assert.equal((await sent(page, "confirmWatch")).length, 1);
    await screenshot(page, "watch-entries-denied");
    await axe(page, "entries", findings);
    await page.close();
  });

});

describe("tiles and layouts", () => {
  test("tile controls send their commands; volume only on release", async () => {
    const page = await openWatch();
    await nodeEvent(page, { type: "watching", watches: [row("w1"), row("w2", { muted: true })] });
    const first = page.getByRole("group", { name: "Controls for Streamer w1" });
    await first.getByRole("switch", { name: "Sound" }).click();
    await first.getByRole("switch", { name: "Focus" }).click();
    const slider = first.getByRole("slider", { name: "Volume" });
    await slider.focus();
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction(() => (window as any).__fake.sent("setTileVolume").length === 1);
    await first.getByRole("button", { name: "Pop out Streamer w1" }).click();
    assert.equal(await page.getByRole("group", { name: "Controls for Streamer w2" }).getByRole("slider").isDisabled(), true);
    await page.waitForFunction(() => (window as any).__fake.sent("popOutTile").length === 1);
    assert.deepEqual(await sent(page, "setTileMuted"), [{ type: "setTileMuted", watchId: "w1", muted: true }]);
    assert.deepEqual(await sent(page, "focusTile"), [{ type: "focusTile", watchId: "w1" }]);
    assert.deepEqual(await sent(page, "setTileVolume"), [{ type: "setTileVolume", watchId: "w1", percent: 79 }]);
    await page.close();
  });

  test("picking a preset sends it; a layout of the user's own selects nothing", async () => {
    const page = await openWatch({ colorScheme: "light" });
    await nodeEvent(page, { type: "watching", watches: [row("w1"), row("w2"), row("w3")] });
    const group = page.getByRole("radiogroup", { name: "Layout" });
    await group.getByRole("radio", { name: "Spotlight" }).click();
    await page.waitForFunction(() => (window as any).__fake.sent("setLayout").length === 1);
    const [command] = await sent(page, "setLayout");
    assert.deepEqual((command!.layout as any).tiles.map((t: any) => [t.watchId, t.rect.x, t.rect.w]), [["w1", 0, 0.75], ["w2", 0.75, 0.25], ["w3", 0.75, 0.25]]);
    assert.equal(await group.getByRole("radio", { name: "Spotlight" }).getAttribute("aria-checked"), "true");
    await nodeEvent(page, { type: "layout", layout: { tiles: [
      { watchId: "w1", rect: { x: 0, y: 0, w: 0.6, h: 1 }, z: 0, visible: true },
      { watchId: "w2", rect: { x: 0.6, y: 0, w: 0.4, h: 0.5 }, z: 0, visible: true },
      { watchId: "w3", rect: { x: 0.6, y: 0.5, w: 0.4, h: 0.5 }, z: 0, visible: true },
    ] } });
    await page.getByText("You arranged the streams yourself.").waitFor();
    assert.equal(await group.locator('[aria-checked="true"]').count(), 0);
    await screenshot(page, "watch-layouts-light");
    await axe(page, "layouts", findings);
    await page.close();
  });

  test("saved layouts: load, save, a case-only twin asks to replace, delete moves focus", async () => {
    const page = await openWatch({
      setup: () => {
        const fake = (window as any).__fake;
        const { answer } = (window as any).__fakeOutcomes;
        let layouts: unknown[] = [
          { name: "Evening", size: 2, tiles: [{ slot: 0, x: 0, y: 0, w: 5000, h: 10000, z: 0, visible: true }, { slot: 1, x: 5000, y: 0, w: 5000, h: 10000, z: 0, visible: true }] },
          { name: "Trio", size: 3, tiles: [0, 1, 2].map((slot) => ({ slot, x: 0, y: 0, w: 10000, h: 10000, z: 0, visible: slot === 0 })) },
        ];
        const reply = () => answer({ type: "layouts", layouts, defaultLayout: null });
        fake.scriptApp("listLayouts", reply);
        fake.scriptApp("saveLayout", (args: any) => {
          const saved = args.cmd.layout;
          layouts = [...layouts.filter((l: any) => l.name.toLowerCase() !== saved.name.toLowerCase()), saved];
          return reply();
        });
        fake.scriptApp("deleteLayout", (args: any) => {
          layouts = layouts.filter((l: any) => l.name !== args.cmd.name);
          return reply();
        });
      },
    });
    await nodeEvent(page, { type: "watching", watches: [row("w1"), row("w2")] });
    await page.getByRole("button", { name: "Saved layouts" }).click();
    const list = page.getByRole("list", { name: "Saved layouts" });
    await list.getByText("For 3 streams · you're watching 2").waitFor();
    assert.equal(await page.getByRole("button", { name: "Use Trio" }).isDisabled(), true);
    await page.getByRole("button", { name: "Use Evening" }).click();
    await page.getByRole("status", { name: "Saved layouts status" }).getByText("Using Evening.").waitFor();
    const name = page.getByRole("textbox", { name: "Name" });
    await name.fill("  My   two  ");
    await name.press("Enter");
    await page.getByRole("status", { name: "Saved layouts status" }).getByText("Saved My two.").waitFor();
    const [save] = await page.evaluate(() => (window as any).__fake.appSent("saveLayout"));
    assert.deepEqual({ name: save.layout.name, size: save.layout.size, replace: save.replace }, { name: "My two", size: 2, replace: false });
    await name.fill("evening");
    await page.getByRole("button", { name: "Save layout" }).click();
    const question = page.getByRole("dialog", { name: "Replace this layout?" });
    await question.getByText("You already have a layout called evening.").waitFor();
    await screenshot(page, "watch-saved-replace");
    await question.getByRole("button", { name: "Replace" }).click();
    await page.getByRole("status", { name: "Saved layouts status" }).getByText("Saved evening.").waitFor();
    await name.fill("ABCD-1234-EFGH");
    await name.press("Enter");
    await page.getByText("That name can't be used. Try another one.").waitFor();
    await page.getByRole("button", { name: "Delete Trio" }).click();
    await page.getByRole("dialog", { name: "Delete this layout?" }).getByRole("button", { name: "Delete" }).click();
    await page.getByRole("status", { name: "Saved layouts status" }).getByText("Deleted Trio.").waitFor();
    await waitFocus(page, '[data-delete="My two"]');
    assert.deepEqual(pageErrors(page), []);
    await page.close();
  });

  test("a busy reload shows the failed state with the busy text", async () => {
    const page = await openWatch({
      setup: () => {
        const { reject } = (window as any).__fakeOutcomes;
        (window as any).__fake.scriptApp("listLayouts", () => reject("busy"));
      },
    });
    await page.getByRole("button", { name: "Saved layouts" }).click();
    await page.getByText("Couldn't load your saved layouts.").waitFor();
    await page.getByRole("alert", { name: "Saved layouts error" }).getByText("Still busy with the last change. Try again in a moment.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Save layout" }).isDisabled(), true);
    await page.getByText("Watch a stream first.").waitFor();
    await page.close();
  });
});

// Last: the installed clock belongs to the whole browser context, so every page opened after it runs on it.
describe("countdown", () => {
  test("a reconnecting row counts 3, 2, 1 and then tries again now", async () => {
    const page = await openWatch({ clock: true });
    // Far enough ahead that a slow start never makes it a time in the past.
    await page.clock.pauseAt(1_000_000 + 3_600_000);
    await nodeEvent(page, { type: "watching", watches: [row("w1", { state: "reconnecting", reconnectInS: 3 })] });
    await page.getByText("Trying again in 3 s.").waitFor();
    // Effects start on the next frame, which the paused clock also holds: a little over a second.
    await page.clock.runFor(1200);
    await page.getByText("Trying again in 2 s.").waitFor();
    await page.clock.runFor(1000);
    await page.getByText("Trying again in 1 s.").waitFor();
    await page.clock.runFor(1000);
    await page.getByText("Trying again now…").waitFor();
    await page.close();
  });
});
