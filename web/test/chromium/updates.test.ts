// Updates, "Updates and help", "About" and the removal dialog in Debian's chromium against the fake bridge:
// the banner's three cards and their focus rules, the check, the export, and removal up to "Removing…";
// screenshots and axe in both schemes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Page } from "playwright-core";
import { axe } from "../support/axe";
import { type Chromium, launchChromium } from "../support/chromium";
import { openPage, pageErrors, push, screenshot } from "../support/page_session";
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

const MIB = 1048576;
const TOKEN = "0123456789abcdef0123456789abcdef";
const offer = (extra: Record<string, unknown> = {}) => ({ type: "updateAvailable", version: "2.1.0", published: "2026-12-01", notes: "Faster start.\nFixes the tray.", signedBy: "main", required: false, ...extra });
const appSent = (page: Page, type: string): Promise<Record<string, unknown>[]> => page.evaluate((t) => (window as any).__fake.appSent(t), type);
const waitAppSent = (page: Page, type: string, n: number) => page.waitForFunction(([t, k]) => (window as any).__fake.appSent(t).length === k, [type, n] as const);

async function open(options: Parameters<typeof openPage>[2] = {}): Promise<Page> {
  const page = await openPage(browser.context, server.url, options);
  await page.getByRole("tab", { name: "Stream" }).waitFor();
  return page;
}

describe("banner", () => {
  for (const scheme of ["dark", "light"] as const) {
    test(`offer, progress and cancel (${scheme})`, async () => {
      const page = await open({
        colorScheme: scheme,
        setup: () => {
          const fake = (window as any).__fake;
          const { answer } = (window as any).__fakeOutcomes;
          for (const type of ["installUpdate", "cancelUpdate", "openReleasePage"]) fake.scriptApp(type, () => answer({ type: "done" }));
        },
      });
      await push(page, "app-event", offer());
      await page.getByRole("heading", { name: "Update available" }).waitFor();
      await page.getByText("Version 2.1.0 is available — published 2026-12-01.").waitFor();
      await page.getByRole("region", { name: "Release notes" }).getByText("Fixes the tray.").waitFor();
      await screenshot(page, `update-offer-${scheme}`);
      await axe(page, `update offer (${scheme})`, findings);
      await page.getByRole("button", { name: "Update and restart" }).click();
      await page.getByText("Starting the download…").waitFor();
      await waitAppSent(page, "installUpdate", 1);
      await push(page, "app-event", { type: "updateProgress", phase: "downloading", receivedBytes: 5 * MIB, totalBytes: 10 * MIB });
      const bar = page.getByRole("progressbar", { name: "Downloading the update" });
      await page.getByText("5.0 of 10.0 MB").waitFor();
      assert.equal(await bar.getAttribute("aria-valuenow"), "50");
      await screenshot(page, `update-progress-${scheme}`);
      await page.getByRole("button", { name: "Cancel" }).click();
      await waitAppSent(page, "cancelUpdate", 1);
      await push(page, "app-event", { type: "updateFailed", reason: "unreachable" });
      await page.getByRole("heading", { name: "Update not installed" }).waitFor();
      await page.locator(".notice").getByText("Couldn't reach the update server.").waitFor();
      await page.getByRole("button", { name: "Download manually" }).click();
      await waitAppSent(page, "openReleasePage", 1);
      await screenshot(page, `update-failed-${scheme}`);
      await axe(page, `update failure (${scheme})`, findings);
      assert.deepEqual(pageErrors(page), []);
      await page.close();
    });
  }

  test("a spare-key offer takes the focus to Not now; a required main-key offer has no Not now", async () => {
    const page = await open();
    await push(page, "app-event", offer({ signedBy: "backup" }));
    await page.waitForFunction(() => document.activeElement?.textContent === "Not now");
    await page.getByText("Warning: This update is signed with Quillmere's backup key.", { exact: false }).waitFor();
    await screenshot(page, "update-offer-spare");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Update available" }).waitFor({ state: "detached" });
    await push(page, "app-event", offer({ version: "2.2.0", required: true }));
    await page.getByRole("heading", { name: "Update needed" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Not now" }).count(), 0);
    await page.close();
  });

  test("when the card under the focus is replaced, the focus goes to the new card's first button", async () => {
    const page = await open({
      setup: () => {
        const fake = (window as any).__fake;
        const { answer } = (window as any).__fakeOutcomes;
        for (const type of ["installUpdate", "cancelUpdate"]) fake.scriptApp(type, () => answer({ type: "done" }));
      },
    });
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? null);
    await push(page, "app-event", offer());
    await page.getByRole("button", { name: "Update and restart" }).click();
    await page.getByText("Starting the download…").waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent === "Cancel");
    await page.getByRole("button", { name: "Cancel" }).click();
    await push(page, "app-event", { type: "updateFailed", reason: "unreachable" });
    await page.getByRole("heading", { name: "Update not installed" }).waitFor();
    await page.waitForFunction(() => document.activeElement !== document.body);
    const onFirstButton = await page.evaluate(() => {
      const card = [...document.querySelectorAll("section.notice")].find((s) => s.textContent?.includes("Update not installed"));
      return !!card && card.querySelector("button:not([disabled])") === document.activeElement;
    });
    assert.ok(onFirstButton, `focus is on ${await focused()}`);
    // Focus outside the banner stays where it is when the banner changes.
    await page.getByRole("tab", { name: "Settings" }).focus();
    await push(page, "app-event", offer({ version: "2.3.0" }));
    await page.getByRole("heading", { name: "Update available" }).waitFor();
    assert.equal(await focused(), "Settings");
    await page.close();
  });
});

describe("updates and about", () => {
  test("the check's result, a notAvailable check, the export and the identity", async () => {
    const page = await open({
      setup: () => {
        const fake = (window as any).__fake;
        const { answer, reject } = (window as any).__fakeOutcomes;
        let checks = 0;
        fake.scriptApp("checkForUpdate", () => (++checks === 1 ? answer({ type: "update", status: { type: "upToDate", version: "2.0.0" } }) : reject("notAvailable")));
        fake.scriptApp("exportDiagnostics", () => answer({ type: "exported", result: { type: "saved", fileName: "quillmere-diagnostics-20261216-203000.txt" } }));
        fake.scriptApp("ownIdentity", () => answer({ type: "identity", fingerprint: "ABCD-EFGH-JKMN", appVersion: "2.0.0" }));
      },
    });
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByRole("img", { name: "ABCD-EFGH-JKMN" }).waitFor();
    const check = page.getByRole("button", { name: "Check for updates" });
    await check.click();
    await page.getByRole("status", { name: "Update status" }).getByText("Quillmere is up to date (2.0.0).").waitFor();
    await check.click();
    await page.getByRole("status", { name: "Update status" }).getByText("Checking for updates isn't available in this version yet.").waitFor();
    assert.equal(await check.isDisabled(), true);
    assert.equal(await page.getByRole("heading", { name: "Update not installed" }).count(), 0);
    await page.getByRole("button", { name: "Export diagnostics" }).click();
    await page.getByText("Saved as quillmere-diagnostics-20261216-203000.txt.").waitFor();
    await page.close();
  });

  test("a build without release keys: the check's notAvailable status disables the check", async () => {
    const page = await open({
      setup: () => {
        const fake = (window as any).__fake;
        const { answer } = (window as any).__fakeOutcomes;
        fake.scriptApp("checkForUpdate", () => answer({ type: "update", status: { type: "failed", reason: "notAvailable" } }));
      },
    });
    await page.getByRole("tab", { name: "Settings" }).click();
    const check = page.getByRole("button", { name: "Check for updates" });
    await check.click();
    await page.getByRole("status", { name: "Update status" }).getByText("Checking for updates isn't available in this version yet.").waitFor();
    assert.equal(await check.isDisabled(), true);
    assert.equal(await page.getByRole("heading", { name: "Update not installed" }).count(), 0);
    await page.close();
  });
});

function removalScript(ready: Record<string, unknown> | null) {
  return {
    setup: (r: Record<string, unknown> | null) => {
      const fake = (window as any).__fake;
      const { answer } = (window as any).__fakeOutcomes;
      fake.scriptApp("prepareRemoval", () => {
        if (r) setTimeout(() => fake.push("app-event", r), 0);
        return answer({ type: "done" });
      });
      fake.scriptApp("removeFromPc", () => answer({ type: "done" }));
    },
    arg: ready,
  };
}

const PREVIEW = {
  registry: [{ target: "startupEntry", action: { type: "delete" } }, { target: "linkRegistration", action: { type: "keepOtherCopy", path: "/media/usb/quillmere" } }],
  exeLeftovers: ["/opt/q/quillmere.old"],
  dataFolders: [{ path: "/home/ann/.local/share/Quillmere", primary: true, deleteCount: 12, foreign: Array.from({ length: 20 }, (_, i) => `/home/ann/.local/share/Quillmere/mine${i}.txt`), foreignMore: 0, inUse: false }],
  firewall: { ownRules: 1, stalePaths: [], staleMore: 0, offer: "elevateAfterWarning" },
};

async function openRemoval(page: Page): Promise<void> {
  await page.getByRole("tab", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Remove from this PC…" }).click();
  await page.getByRole("dialog", { name: "Remove Quillmere from this PC?" }).waitFor();
}

describe("removal", () => {
  for (const scheme of ["dark", "light"] as const) {
    test(`the preview, the typed word and one send up to "Removing…" (${scheme})`, async () => {
      const page = await open({ colorScheme: scheme, ...removalScript({ type: "removalReady", token: TOKEN, preview: PREVIEW }) });
      await openRemoval(page);
      const dialog = page.getByRole("dialog");
      await dialog.getByText("This copy's data folder: 12 items will be deleted.").waitFor();
      assert.equal(await dialog.getByText("Kept:", { exact: true }).count(), 16);
      await dialog.getByText("…and 4 more kept.").waitFor();
      const field = dialog.getByRole("textbox", { name: "Type REMOVE to confirm" });
      const remove = dialog.getByRole("button", { name: "Remove from this PC" });
      for (const typed of ["remove", "REMOVE!"]) {
        await field.fill(typed);
        assert.equal(await remove.isDisabled(), true, typed);
      }
      await field.fill(" REMOVE ");
      await dialog.getByRole("radio", { name: /Run admin cleanup/ }).click();
      await screenshot(page, `removal-ready-${scheme}`);
      await axe(page, `removal (${scheme})`, findings);
      await remove.click();
      await dialog.getByText("Removing… Quillmere closes when it's done and shows what was removed.").waitFor();
      await remove.click({ force: true }).catch(() => undefined);
      await page.keyboard.press("Escape");
      assert.equal(await dialog.getByRole("button", { name: "Cancel" }).isDisabled(), true);
      assert.equal(await page.getByRole("dialog").count(), 1);
      assert.deepEqual(await appSent(page, "removeFromPc"), [{ type: "removeFromPc", confirm: true, token: TOKEN, firewallContinue: true }]);
      await screenshot(page, `removal-removing-${scheme}`);
      await page.close();
    });
  }

  test("a 31-digit token is a problem with Check again, which starts over; notAvailable has none", async () => {
    const page = await open(removalScript({ type: "removalReady", token: TOKEN.slice(1), preview: PREVIEW }));
    await openRemoval(page);
    await page.getByText("Couldn't check what to remove. Try again.").waitFor();
    await page.getByRole("button", { name: "Check again" }).click();
    await waitAppSent(page, "prepareRemoval", 2);
    await page.getByText("Couldn't check what to remove. Try again.").waitFor();
    await page.evaluate(() => {
      const { reject } = (window as any).__fakeOutcomes;
      (window as any).__fake.scriptApp("prepareRemoval", () => reject("notAvailable"));
    });
    await page.getByRole("button", { name: "Check again" }).click();
    await page.getByText("Removing Quillmere from this PC isn't available in this version yet.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Check again" }).count(), 0);
    await screenshot(page, "removal-not-available");
    await page.close();
  });
});

// Last: the installed clock belongs to the whole browser context, so every page opened after it runs on it.
describe("removal without an answer", () => {
  test("no removalReady within 15 s of the answer is a problem; a late one changes nothing", async () => {
    const page = await open({ ...removalScript(null), clock: true });
    await page.clock.pauseAt(1_000_000 + 3_600_000);
    await openRemoval(page);
    await page.getByText("Checking what to remove…").waitFor();
    // Effects start on the next frame, which the paused clock also holds.
    await page.clock.runFor(100);
    assert.equal((await appSent(page, "prepareRemoval")).length, 1);
    await page.clock.runFor(14_000);
    // 14.1 s after the answer: still waiting.
    await page.getByText("Checking what to remove…").waitFor();
    await page.clock.runFor(2_000);
    await page.getByText("Couldn't check what to remove. Try again.").waitFor();
    await push(page, "app-event", { type: "removalReady", token: TOKEN, preview: PREVIEW });
    assert.equal(await page.getByRole("textbox", { name: "Type REMOVE to confirm" }).count(), 0);
    await page.close();
  });
});
