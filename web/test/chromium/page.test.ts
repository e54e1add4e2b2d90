// The page in Debian's chromium: every flow of the frame and the Stream section against the fake bridge,
// colours, reduced motion, keys and focus, the content security policy, screenshots and axe.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import type { Page } from "playwright-core";
import { type Chromium, launchChromium } from "../support/chromium";
import { webRequire } from "../support/modules";
import { hex, nodeEvent, openPage, pageErrors, push, screenshot, sent, windowCalls } from "../support/page_session";
import { type PageServer, startPageServer } from "../support/page_server";

let browser: Chromium;
let server: PageServer;
const axeSource = readFileSync(webRequire.resolve("axe-core/axe.min.js"), "utf8");
const axeFindings: string[] = [];

before(async () => {
  server = await startPageServer(process.env.QM_PAGE_DUMP!);
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (axeFindings.length > 0) console.log(`axe findings (noted):\n${axeFindings.join("\n")}`);
});

const open = (options: Parameters<typeof openPage>[2] = {}) => openPage(browser.context, server.url, options);

function scriptStartup(reply: Record<string, unknown>) {
  return {
    setup: (r: Record<string, unknown>) => {
      const fake = (window as any).__fake;
      const { answer } = (window as any).__fakeOutcomes;
      fake.script("app_startup", () => answer(r));
    },
    arg: reply,
  };
}

const NAMED = { name: "Ann", gameAudioSupported: true, audioMode: "gameOnly", gameVolume: 80, notices: [], engine: "ready" };

// Noted, not failed: contrast follows the fixed colour tokens; a select button is named by its label and its
// shown value, whose source names are wrapped in directional isolates that axe does not match against the name.
const NOTED = ["color-contrast", "label-content-name-mismatch"];

async function axe(page: Page, screen: string): Promise<void> {
  await page.evaluate(axeSource);
  const violations: { id: string; nodes: { target: string[] }[] }[] = await page.evaluate(async () =>
    (await (window as any).axe.run(document)).violations.map((v: any) => ({ id: v.id, nodes: v.nodes.map((n: any) => ({ target: n.target })) })),
  );
  for (const violation of violations) {
    if (NOTED.includes(violation.id)) axeFindings.push(`${screen}: ${violation.id} on ${violation.nodes.length} nodes`);
  }
  assert.deepEqual(
    violations.filter((v) => !NOTED.includes(v.id)).map((v) => `${v.id} ${JSON.stringify(v.nodes.map((n) => n.target))}`),
    [],
    `axe on ${screen}`,
  );
}

async function goLiveWith(page: Page, extra: Record<string, unknown> = {}) {
  await nodeEvent(page, { type: "sources", sources: [{ id: "A", name: "Game A", kind: "window" }, { id: "B", name: "Screen", kind: "display" }] });
  await nodeEvent(page, { type: "streamStatus", state: "live", viewers: 1, viewerCap: 4, uploadBps: 1_500_000, bitrateBps: 6_000_000, rung: { w: 1920, h: 1080, fps: 60 }, ...extra });
}

describe("theme", () => {
  for (const [scheme, background, text] of [
    ["dark", "rgb(28, 31, 38)", "rgb(232, 234, 240)"],
    ["light", "rgb(238, 240, 244)", "rgb(26, 29, 36)"],
  ] as const) {
    test(`${scheme} scheme colours the page`, async () => {
      const page = await open({ ...scriptStartup(NAMED), colorScheme: scheme });
      await page.getByRole("tab", { name: "Stream" }).waitFor();
      const colours = await page.evaluate(() => {
        const style = getComputedStyle(document.body);
        return [style.backgroundColor, style.color];
      });
      assert.deepEqual(colours, [background, text]);
      assert.equal(await page.title(), "Quillmere");
      const mica = await page.evaluate(() => {
        document.documentElement.dataset.backdrop = "mica";
        const mica = getComputedStyle(document.body).backgroundColor;
        document.documentElement.dataset.backdrop = "solid";
        return [mica, getComputedStyle(document.body).backgroundColor];
      });
      assert.deepEqual(mica, ["rgba(0, 0, 0, 0)", background]);
      await page.close();
    });
  }

  test("reduced motion makes the motion duration 0s", async () => {
    const page = await open(scriptStartup(NAMED));
    await page.emulateMedia({ reducedMotion: "reduce" });
    const reduced = await page.evaluate(() => [
      getComputedStyle(document.documentElement).getPropertyValue("--motion-duration").trim(),
      getComputedStyle(document.querySelector(".switch")!).transitionDuration,
    ]);
    assert.deepEqual(reduced.map(parseFloat), [0, 0.00001]);
    await page.emulateMedia({ reducedMotion: "no-preference" });
    assert.equal(parseFloat(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--motion-duration"))), 0.15);
    await page.close();
  });
});

describe("content security policy", () => {
  test("an inline script never runs, eval throws and a fetch off the origin fails", async () => {
    const page = await open(scriptStartup(NAMED));
    await page.getByRole("tab", { name: "Stream" }).waitFor();
    const result = await page.evaluate(async () => {
      const violations: string[] = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      (window as any).ran = false;
      const script = document.createElement("script");
      script.textContent = "window.ran = true";
      document.body.append(script);
      // Run later from the event loop: code evaluated by the driver itself may skip the page's policy.
      const evalThrew = await new Promise<boolean>((resolve) =>
        setTimeout(() => {
          try {
            // eslint-disable-next-line no-new-func
            new Function("return 1")();
            resolve(false);
          } catch {
            resolve(true);
          }
        }, 0),
      );
      let fetchFailed = false;
      try {
        await fetch("http://127.0.0.1:1420/");
      } catch {
        fetchFailed = true;
      }
      const styled = document.createElement("p");
      styled.setAttribute("style", "color: rgb(1, 2, 3)");
      document.body.append(styled);
      const styleApplied = getComputedStyle(styled).color === "rgb(1, 2, 3)";
      await new Promise((resolve) => setTimeout(resolve, 50));
      return { ran: (window as any).ran, evalThrew, fetchFailed, styleApplied, violations };
    });
    assert.equal(result.ran, false);
    assert.equal(result.evalThrew, true);
    assert.equal(result.fetchFailed, true);
    assert.equal(result.styleApplied, false);
    assert.ok(result.violations.some((d) => d.startsWith("script-src")), JSON.stringify(result.violations));
    assert.ok(result.violations.some((d) => d.startsWith("style-src")), JSON.stringify(result.violations));
    assert.match(server.csp, /^default-src 'none'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self';/);
    await page.close();
  });
});

describe("frame", () => {
  test("welcome: the check's messages, a trimmed name sent, the sections with focus on the Stream tab", async () => {
    const page = await open(scriptStartup({ ...NAMED, name: null }));
    const field = page.getByLabel("What should friends call you?");
    await field.waitFor();
    await page.waitForFunction((id) => document.activeElement?.id === id, await field.getAttribute("id"));
    await screenshot(page, "welcome");
    await axe(page, "welcome");
    const button = page.getByRole("button", { name: "Continue" });
    await button.click();
    await page.getByText("Enter a name.").waitFor();
    await field.fill("  \u200b ");
    await page.getByText("Spaces alone don't count. Enter a name.").waitFor();
    await field.fill("😀".repeat(33));
    await page.getByText("Use 32 characters or fewer.").waitFor();
    await field.fill("  Ann  ");
    await page.evaluate(() => {
      const { answer } = (window as any).__fakeOutcomes;
      (window as any).__fake.script("app_startup", () => answer({ name: "Ann" }));
    });
    await field.press("Enter");
    await page.getByRole("tab", { name: "Stream" }).waitFor();
    assert.deepEqual(await sent(page, "setName"), [{ type: "setName", name: "Ann" }]);
    await page.waitForFunction((v) => document.activeElement?.textContent === v, "Stream");
    await page.getByText("Name saved.").waitFor({ state: "attached" });
    assert.deepEqual(pageErrors(page), []);
    await page.close();
  });

  test("welcome: a refused setName and an unusable read-back keep the form; a failed read-back goes on", async () => {
    const page = await open({
      setup: () => {
        const fake = (window as any).__fake;
        const { answer, reject } = (window as any).__fakeOutcomes;
        fake.script("app_startup", () => answer({ name: null }));
        fake.scriptNode("setName", () => reject("busy"));
      },
    });
    const field = page.getByLabel("What should friends call you?");
    await field.fill("Ann");
    await field.press("Enter");
    await page.getByText("Couldn't save your name. Try again.").waitFor();
    await page.evaluate(() => {
      const { answer } = (window as any).__fakeOutcomes;
      (window as any).__fake.scriptNode("setName", () => answer(null));
    });
    await field.press("Enter");
    await page.getByText("That name can't be used. Try a different one.").waitFor();
    await field.fill("Bea");
    assert.equal(await page.getByText("That name can't be used. Try a different one.").count(), 0);
    await page.evaluate(() => {
      const { reject } = (window as any).__fakeOutcomes;
      (window as any).__fake.script("app_startup", () => reject("timeout"));
    });
    await field.press("Enter");
    await page.getByRole("tab", { name: "Stream" }).waitFor();
    await page.close();
  });

  test("notices: one per kind, a new one after dismissal, focus moves to the next or the region", async () => {
    const page = await open(scriptStartup({ ...NAMED, notices: ["saveFailed", "saveFailed", "newIdentity", "settingsReset"] }));
    const dismiss = page.getByRole("button", { name: "Dismiss", exact: true });
    await page.getByText("Quillmere couldn't save a change.", { exact: false }).waitFor();
    assert.equal(await dismiss.count(), 3);
    await push(page, "app-notice", "saveFailed");
    await push(page, "app-notice", "NewIdentity");
    assert.equal(await dismiss.count(), 3);
    await screenshot(page, "notices");
    await dismiss.nth(2).click();
    await page.waitForFunction(() => document.activeElement?.closest("li")?.textContent?.includes("new identity"));
    await dismiss.nth(0).click();
    await dismiss.nth(0).click();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Notices");
    await push(page, "app-notice", "saveFailed");
    await page.getByText("Quillmere couldn't save a change.", { exact: false }).waitFor();
    await page.close();
  });

  test("relay banner: reset answered notAvailable stays disabled; busy can be retried; a new outage shows it again", async () => {
    const page = await open({
      ...scriptStartup(NAMED),
    });
    await page.getByRole("tab", { name: "Stream" }).waitFor();
    await nodeEvent(page, { type: "tip", kind: "relayUnreachable" });
    const reset = page.getByRole("button", { name: "Reset relays" });
    await page.evaluate(() => {
      const { reject } = (window as any).__fakeOutcomes;
      (window as any).__fake.scriptApp("resetRelays", () => reject("busy"));
    });
    await reset.click();
    await page.getByText("Couldn't reset the relays. Try again.").waitFor();
    assert.equal(await reset.isEnabled(), true);
    await screenshot(page, "relay-banner");
    await page.evaluate(() => {
      const { reject } = (window as any).__fakeOutcomes;
      (window as any).__fake.scriptApp("resetRelays", () => reject("notAvailable"));
    });
    await reset.click();
    await page.getByText("Resetting relays isn't available in this version yet.").waitFor();
    assert.equal(await reset.isDisabled(), true);
    await page.getByRole("button", { name: "Dismiss: Can't reach the relay server" }).click();
    await nodeEvent(page, { type: "networkHealth", homeRelay: "healthy" });
    await nodeEvent(page, { type: "tip", kind: "relayUnreachable" });
    await page.getByText("Can't reach the relay server").waitFor();
    await nodeEvent(page, { type: "networkHealth", homeRelay: "healthy" });
    await page.getByText("Can't reach the relay server").waitFor({ state: "detached" });
    await page.close();
  });

  test("engine state: unavailable stays; starting clears on ready", async () => {
    const down = await open(scriptStartup({ ...NAMED, engine: "unavailable" }));
    await down.getByText("Quillmere couldn't start its network. Restart the app to try again.").waitFor();
    await push(down, "engine-state", "ready");
    await down.getByText("Quillmere couldn't start its network.", { exact: false }).waitFor();
    await down.close();
    const page = await open({
      setup: (r: Record<string, unknown>) => {
        const fake = (window as any).__fake;
        const { answer, silence } = (window as any).__fakeOutcomes;
        let first = true;
        fake.script("app_startup", () => {
          if (!first) return silence();
          first = false;
          return answer(r);
        });
      },
      arg: { ...NAMED, engine: "starting" },
    });
    await page.getByText("Starting Quillmere…").waitFor();
    assert.equal((await sent(page, "listSources")).length, 0);
    await push(page, "engine-state", "ready");
    await page.getByText("Starting Quillmere…").waitFor({ state: "detached" });
    assert.equal((await sent(page, "listSources")).length, 1);
    await page.close();
  });

  test("title bar: two quick clicks on Keep on top send one request; a refusal leaves it unpressed", async () => {
    const page = await open(scriptStartup(NAMED));
    const pin = page.getByRole("button", { name: "Keep on top" });
    await page.evaluate(() => ((window as any).__fake.windowDelayMs = 1500));
    await pin.click();
    await pin.click();
    await page.waitForFunction(() => document.querySelector('[aria-label="Keep on top"]')?.getAttribute("aria-pressed") === "true");
    assert.deepEqual(await windowCalls(page), ["setAlwaysOnTop:true"]);
    await page.evaluate(() => {
      (window as any).__fake.windowDelayMs = 0;
      (window as any).__fake.refuseWindowOps = true;
    });
    await pin.click();
    await page.getByRole("button", { name: "Minimize" }).click();
    await page.getByRole("button", { name: "Close" }).click();
    assert.equal(await pin.getAttribute("aria-pressed"), "true");
    await page.mouse.move(200, 20);
    await page.mouse.down();
    await page.mouse.up();
    assert.deepEqual((await windowCalls(page)).slice(1), ["setAlwaysOnTop:false", "minimize", "close", "startDragging"]);
    assert.deepEqual(pageErrors(page), []);
    await page.close();
  });

  test("tab list keys move and select; hidden sections keep their state", async () => {
    const page = await open(scriptStartup(NAMED));
    const stream = page.getByRole("tab", { name: "Stream" });
    await stream.focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.getByRole("tab", { name: "Watch" }).getAttribute("aria-selected"), "true");
    await page.keyboard.press("End");
    assert.equal(await page.getByRole("tab", { name: "Settings" }).getAttribute("aria-selected"), "true");
    await page.keyboard.press("ArrowRight");
    assert.equal(await stream.getAttribute("aria-selected"), "true");
    await page.keyboard.press("Shift+ArrowRight");
    assert.equal(await stream.getAttribute("aria-selected"), "true");
    assert.equal(await page.locator('[role="tab"][tabindex="0"]').count(), 1);
    await page.close();
  });
});

describe("Stream section", () => {
  test("setup: first source selected, hints, go live with fresh settings, busy until the state changes", async () => {
    const page = await open({
      setup: (r: Record<string, unknown>) => {
        const fake = (window as any).__fake;
        const { answer } = (window as any).__fakeOutcomes;
        fake.script("app_startup", () => answer(r));
        let reads = 0;
        fake.scriptApp("getSettings", () =>
          answer({ type: "settings", settings: { quality: reads++ === 0 ? "sharp" : "max", requireApproval: reads > 1, prioritize: "sharpness", qualityAuto: true } }),
        );
      },
      arg: NAMED,
    });
    await page.getByText("Looking for games and screens…").waitFor();
    const goLive = page.getByRole("button", { name: "Go Live" });
    assert.equal(await goLive.isDisabled(), true);
    await screenshot(page, "stream-looking");
    await nodeEvent(page, { type: "sources", sources: [{ id: "A", name: "Game \u202eA", kind: "window" }, { id: "B", name: "Screen", kind: "display" }] });
    await page.getByRole("button", { name: "Source" }).getByText(/Game A.*\(window\)/).waitFor();
    await nodeEvent(page, { type: "sources", sources: [{ id: "B", name: "Screen", kind: "display" }] });
    await page.getByRole("button", { name: "Source" }).getByText(/Screen/).waitFor();
    await nodeEvent(page, { type: "sources", sources: [{ id: "A", name: "Game A", kind: "window" }, { id: "B", name: "Screen", kind: "display" }] });
    await page.getByRole("button", { name: "Source" }).click();
    await page.getByRole("option", { name: /Screen/ }).click();
    await nodeEvent(page, { type: "sources", sources: [{ id: "A", name: "Game A", kind: "window" }] });
    await page.getByText("The window you picked closed. Pick another source.").waitFor();
    assert.equal(await goLive.isDisabled(), true);
    await page.getByRole("button", { name: "Source" }).click();
    await page.getByRole("option", { name: /Game A/ }).click();
    await page.getByRole("radio", { name: "Smooth" }).click();
    await axe(page, "stream-setup");
    await screenshot(page, "stream-setup");
    await goLive.click();
    await page.getByRole("button", { name: "Starting…" }).waitFor();
    await page.getByRole("button", { name: "Starting…" }).click({ force: true });
    const goLives = await sent(page, "goLive");
    assert.deepEqual(goLives, [{ type: "goLive", sourceId: "A", preset: "smooth", requireApproval: true, prioritize: "sharpness", autoQuality: true }]);
    await nodeEvent(page, { type: "streamStatus", state: "starting" });
    await nodeEvent(page, { type: "streamStatus", state: "live", viewers: 0, viewerCap: 4 });
    await page.getByRole("button", { name: "Stop" }).waitFor();
    await page.getByText("You're live.").waitFor({ state: "attached" });
    await page.close();
  });

  test("an engine refusal ends the busy go-live; a rejected command shows the error line", async () => {
    const page = await open(scriptStartup(NAMED));
    await nodeEvent(page, { type: "sources", sources: [{ id: "A", name: "Game", kind: "window" }] });
    await page.getByRole("button", { name: "Go Live" }).click();
    await page.getByRole("button", { name: "Starting…" }).waitFor();
    await nodeEvent(page, { type: "error", kind: "noHardwareEncoder" });
    await page.getByText("Your graphics card can't encode video, so this PC can't stream.").waitFor();
    await page.getByRole("button", { name: "Go Live" }).waitFor();
    await page.evaluate(() => {
      const { reject } = (window as any).__fakeOutcomes;
      (window as any).__fake.scriptNode("goLive", () => reject("anything"));
    });
    await page.getByRole("button", { name: "Go Live" }).click();
    await page.getByText("Something went wrong. Try again.").waitFor();
    await page.getByRole("button", { name: "Go Live" }).waitFor();
    await page.close();
  });

  test("on air: badge, quality, upload bar, pause and its refusal, switch refused, stop dialog", async () => {
    const page = await open(scriptStartup(NAMED));
    await goLiveWith(page, { viewers: 2, pending: 1 });
    await page.getByText("Live · 2 watching · 1 waiting").waitFor();
    await page.getByText("1080p60").waitFor();
    await page.getByText("1.5 Mbps").waitFor();
    assert.equal(await page.getByRole("progressbar", { name: "Upload" }).getAttribute("aria-valuemax"), "24000000");
    await page.getByText("Hotkey:").waitFor();
    assert.deepEqual(await page.locator("#panel-stream kbd").allTextContents(), ["Ctrl", "Shift", "B"]);
    await screenshot(page, "stream-live");
    await axe(page, "stream-live");

    await page.getByRole("button", { name: "Pause" }).click();
    await page.getByRole("button", { name: "Pause" }).click();
    assert.equal((await sent(page, "pause")).length, 1);
    await goLiveWith(page, { viewers: 2, paused: true });
    await page.getByText("Paused. Your friends see a “Be right back” screen and hear nothing. They stay connected.").waitFor();
    await page.getByRole("button", { name: "Resume" }).click();
    await nodeEvent(page, { type: "error", kind: "unsupported" });
    await page.getByText("Pausing isn't available in this version yet.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Resume" }).isDisabled(), true);
    assert.equal(await page.getByText("That isn't supported on this PC.").count(), 0);

    await page.getByRole("button", { name: "Source" }).click();
    await page.getByRole("option", { name: /Screen/ }).click();
    assert.deepEqual(await sent(page, "switchSource"), [{ type: "switchSource", sourceId: "B" }]);
    await nodeEvent(page, { type: "error", kind: "unsupported" });
    await page.getByText("You can't switch while live in this version.", { exact: false }).waitFor();

    await page.getByRole("button", { name: "Stop" }).click();
    const dialog = page.getByRole("dialog", { name: "Stop streaming?" });
    await dialog.getByText("2 people watching will be disconnected.").waitFor();
    await screenshot(page, "stop-dialog");
    await axe(page, "stop-dialog");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction((v) => document.activeElement?.textContent === v, "Stop");
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByRole("button", { name: "Stop streaming" }).click();
    assert.equal((await sent(page, "stop")).length, 1);
    await page.getByRole("button", { name: "Stopping…" }).waitFor();
    await nodeEvent(page, { type: "streamStatus", state: "offline" });
    await page.getByText("Stream stopped.").waitFor({ state: "attached" });
    await page.getByText("Go live to see who's watching.").waitFor();
    await page.close();
  });

  test("invite: hidden until copied, shown at the copied number and the next, hidden after; rotation", async () => {
    const page = await open(scriptStartup(NAMED));
    await goLiveWith(page);
    await page.getByText("Making your invite…").waitFor();
    for (let i = 0; i < 3; i++) await nodeEvent(page, { type: "inviteReady", maskedPreview: `quillmere://j/…${i}` });
    await page.getByText("Invite link hidden until you copy it.").waitFor();
    await page.getByRole("button", { name: "Copy invite link" }).click();
    await page.getByText("quillmere://j/…2").waitFor();
    await page.getByText("Copied. Paste the link in your Discord chat", { exact: false }).waitFor();
    await nodeEvent(page, { type: "inviteReady", maskedPreview: "quillmere://j/…3" });
    await page.getByText("quillmere://j/…3").waitFor();
    await nodeEvent(page, { type: "inviteReady", maskedPreview: "quillmere://j/…4" });
    await page.getByText("Invite link hidden until you copy it.").waitFor();
    await page.getByRole("button", { name: "Rotate invite now" }).click();
    await page.getByText("New invite made. The old link stops working; people already watching stay.").waitFor();
    await nodeEvent(page, { type: "tip", kind: "fpsCap" });
    await page.getByRole("button", { name: "Got it" }).click();
    await page.waitForFunction((v) => document.activeElement?.textContent === v, "Stop");
    await page.close();
  });

  test("join sounds: the patch holds only joinSounds; failed shows a message, unavailable disables it", async () => {
    const page = await open(scriptStartup(NAMED));
    await goLiveWith(page);
    const joinSounds = page.getByRole("switch", { name: "Join sounds" });
    await joinSounds.click();
    await page.waitForFunction(() => (window as any).__fake.appSent("updateSettings").length === 1);
    assert.deepEqual(await page.evaluate(() => (window as any).__fake.appSent("updateSettings")), [{ type: "updateSettings", patch: { joinSounds: false } }]);
    await page.waitForFunction(() => document.querySelector('[role="switch"][aria-checked="false"]') !== null);
    await page.evaluate(() => {
      const { reject } = (window as any).__fakeOutcomes;
      (window as any).__fake.scriptApp("updateSettings", () => reject("busy"));
    });
    await joinSounds.click();
    await page.getByText("Couldn't save that. Try again.").waitFor();
    await page.evaluate(() => {
      const { reject } = (window as any).__fakeOutcomes;
      (window as any).__fake.scriptApp("updateSettings", () => reject("notAvailable"));
    });
    await joinSounds.click();
    await page.getByText("Join sounds can't be changed yet in this version.").waitFor();
    assert.equal(await joinSounds.isDisabled(), true);
    await page.waitForFunction(() => document.activeElement?.textContent === "Join sounds can't be changed yet in this version.");
    await page.close();
  });

  test("audio: a rejected change goes back to the last accepted mode; the volume is sent on release", async () => {
    const page = await open(scriptStartup(NAMED));
    const gameAudio = page.getByRole("switch", { name: "Game audio" });
    await gameAudio.click();
    assert.equal(await gameAudio.getAttribute("aria-checked"), "false");
    await page.evaluate(() => {
      const { reject } = (window as any).__fakeOutcomes;
      (window as any).__fake.scriptNode("setAudioMode", () => reject("x"));
    });
    await gameAudio.click();
    await page.waitForFunction(() => document.querySelector('[role="switch"]')?.getAttribute("aria-checked") === "false");
    assert.deepEqual((await sent(page, "setAudioMode")).map((c) => c.mode), ["none", "gameOnly"]);
    const slider = page.getByRole("slider", { name: "Game volume" });
    assert.equal(await slider.isDisabled(), true);
    await page.close();

    const menu = await open(scriptStartup({ ...NAMED, gameAudioSupported: false, audioMode: "allPcAudio" }));
    await menu.getByText("This PC's sound system can't capture only the game's sound.").waitFor();
    const volume = menu.getByRole("slider", { name: "Volume" });
    await volume.focus();
    await menu.keyboard.press("ArrowLeft");
    await menu.waitForFunction(() => (window as any).__fake.sent("setGameVolume").length === 1);
    assert.deepEqual(await sent(menu, "setGameVolume"), [{ type: "setGameVolume", percent: 79 }]);
    await menu.getByRole("button", { name: "Audio" }).click();
    await menu.getByRole("option", { name: /No audio/ }).click();
    assert.equal(await volume.isDisabled(), true);
    // The option already shown, by click and by Enter on the list's first highlight, changes nothing.
    await menu.getByRole("button", { name: "Audio" }).click();
    await menu.getByRole("option", { name: /No audio/ }).click();
    await menu.getByRole("button", { name: "Audio" }).press("ArrowDown");
    await menu.getByRole("listbox").waitFor();
    await menu.keyboard.press("Enter");
    await menu.getByRole("listbox").waitFor({ state: "detached" });
    assert.deepEqual((await sent(menu, "setAudioMode")).map((c) => c.mode), ["none"]);
    await menu.close();
  });
});

describe("viewers", () => {
  const viewer = (n: number, extra: Record<string, unknown> = {}) => ({ id: hex(n), name: `Viewer ${n}`, fingerprint: "abcd-efgh-ijkl", state: "watching", ...extra });

  test("requests: five at once are announced; full disables Allow; allow and deny send", async () => {
    const page = await open(scriptStartup(NAMED));
    await goLiveWith(page, { viewers: 4, viewerCap: 4 });
    await nodeEvent(page, { type: "viewers", viewers: [1, 2, 3, 4, 5].map((n) => viewer(n, { state: "pending", name: String.fromCharCode(64 + n), inviteUses: { used: n } })) });
    await page.getByText("\u2068A\u2069, \u2068B\u2069, \u2068C\u2069 and 2 more want to watch.", { exact: false }).waitFor({ state: "attached" });
    await page.getByText("Viewers (0) · 5 requests").waitFor();
    const allow = page.getByRole("button", { name: "Allow" });
    assert.equal(await allow.count(), 5);
    for (const i of [0, 4]) assert.equal(await allow.nth(i).isDisabled(), true);
    await page.getByText("Your stream is full (4 of 4).").first().waitFor();
    await page.getByText("Invite used 1 time").waitFor();
    await page.getByText("Invite used 2 times").waitFor();
    await screenshot(page, "viewers-requests");
    await axe(page, "viewers-requests");
    await page.getByRole("button", { name: "Deny" }).first().click();
    assert.deepEqual(await sent(page, "deny"), [{ type: "deny", viewerId: hex(1) }]);
    await goLiveWith(page, { viewers: 1, viewerCap: 4 });
    await allow.first().click();
    assert.deepEqual(await sent(page, "allow"), [{ type: "allow", viewerId: hex(1) }]);
    await nodeEvent(page, { type: "viewers", viewers: [viewer(1, { name: "A" })] });
    await page.getByText("\u2068A\u2069 joined.", { exact: false }).waitFor({ state: "attached" });
    await page.close();
  });

  test("watching: menu, trust, copy fingerprint, kick and block with focus rules", async () => {
    const page = await open(scriptStartup(NAMED));
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
    await goLiveWith(page);
    await nodeEvent(page, {
      type: "viewers",
      viewers: [viewer(1, { quality: "good", path: { type: "direct" }, watchingSinceMs: 0, rttMs: 20 }), viewer(2, { name: "   ", mixedScriptName: true })],
    });
    await page.getByText("Unnamed", { exact: true }).waitFor();
    await page.getByText("Mixed scripts").waitFor();
    await page.locator("#panel-stream").getByText("Direct").waitFor();
    const menu = page.getByRole("button", { name: "Actions for Viewer 1" });
    await menu.click();
    await screenshot(page, "viewer-menu");
    await page.getByRole("menuitem", { name: "Trust for sharing" }).click();
    await page.getByText("can now pass your stream on to other viewers.", { exact: false }).waitFor({ state: "attached" });
    await menu.click();
    assert.equal(await page.getByRole("menuitem", { name: "Trusted for sharing" }).getAttribute("aria-disabled"), "true");
    await page.keyboard.press("Escape");
    await page.waitForFunction((v) => document.activeElement?.getAttribute("aria-label") === v, "Actions for Viewer 1");
    await menu.click();
    await page.getByRole("menuitem", { name: "Copy fingerprint" }).click();
    await page.getByText("Fingerprint copied.").waitFor({ state: "attached" });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "ABCD-EFGH-IJKL");
    await menu.click();
    await page.getByRole("menuitem", { name: "Kick & block" }).click();
    const dialog = page.getByRole("dialog", { name: "Kick and block?" });
    await dialog.getByText("is removed now and can't join this or any future stream from this PC.", { exact: false }).waitFor();
    await screenshot(page, "kick-block-dialog");
    await axe(page, "kick-block-dialog");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.waitForFunction((v) => document.activeElement?.getAttribute("aria-label") === v, "Actions for Viewer 1");
    await menu.click();
    await page.getByRole("menuitem", { name: "Kick & block" }).click();
    await dialog.getByRole("button", { name: "Kick & block" }).click();
    assert.deepEqual(await sent(page, "kickAndBlock"), [{ type: "kickAndBlock", viewerId: hex(1) }]);
    await page.waitForFunction((v) => document.activeElement?.querySelector('[aria-label="Watching"]') !== null === v, true);
    await menu.click();
    await page.getByRole("menuitem", { name: "Kick", exact: true }).click();
    assert.deepEqual(await sent(page, "kick"), [{ type: "kick", viewerId: hex(1) }]);
    assert.deepEqual(pageErrors(page), []);
    await page.close();
  });

  test("a trust answered after the stream stopped marks no one in the next live period", async () => {
    const page = await open(scriptStartup(NAMED));
    await page.evaluate(() => {
      const { answer, delay } = (window as any).__fakeOutcomes;
      (window as any).__fake.scriptNode("trustForSharing", () => delay(3000, answer(null)));
    });
    await goLiveWith(page);
    await nodeEvent(page, { type: "viewers", viewers: [viewer(1)] });
    const menu = page.getByRole("button", { name: "Actions for Viewer 1" });
    await menu.click();
    await page.getByRole("menuitem", { name: "Trust for sharing" }).click();
    // A timer set after the fake's 3000 ms one fires after the answer has been handled.
    await page.evaluate(() => setTimeout(() => ((window as any).__trustAnswered = true), 3100));
    await nodeEvent(page, { type: "streamStatus", state: "offline" });
    await page.getByText("Go live to see who's watching.").waitFor();
    await goLiveWith(page);
    await nodeEvent(page, { type: "viewers", viewers: [viewer(1)] });
    await page.waitForFunction(() => (window as any).__trustAnswered === true);
    await menu.click();
    const item = page.getByRole("menuitem", { name: "Trust for sharing" });
    assert.notEqual(await item.getAttribute("aria-disabled"), "true");
    assert.equal(await page.getByText("can now pass your stream on to other viewers.", { exact: false }).count(), 0);
    await page.close();
  });

  test("time watched ticks while visible; join toasts go after 5 s, a hovered one waits", async () => {
    const page = await open({ ...scriptStartup(NAMED), clock: true });
    // The installed clock still flows with real time until paused: pause a margin ahead of what it reads now,
    // which a loaded machine cannot overtake, and count the time watched from there.
    const paused = (await page.evaluate(() => Date.now())) + 5000;
    await page.clock.pauseAt(paused);
    await goLiveWith(page);
    await nodeEvent(page, { type: "viewers", viewers: [viewer(1, { watchingSinceMs: paused - 59_500 })] });
    const watched = page.locator("#panel-stream").getByText(/^Watching for \d+:\d\d$/);
    await watched.waitFor();
    // Effects start on the next frame, which the paused clock also holds: a little over a second, and the
    // time watched ticks past the minute.
    await page.clock.runFor(1200);
    await page.getByText("Watching for 1:00", { exact: true }).waitFor();
    const act = (n: number) => nodeEvent(page, { type: "viewerActivity", activity: "joined", id: hex(n), name: `P${n}` });
    await act(1);
    const toast = page.locator(".toast", { hasText: "joined your stream" });
    await toast.waitFor();
    await screenshot(page, "toasts");
    await page.clock.runFor(4000);
    await toast.hover();
    await page.clock.runFor(6000);
    await toast.waitFor();
    await page.mouse.move(5, 5);
    await page.clock.runFor(999);
    await toast.waitFor();
    await page.clock.runFor(200);
    await toast.waitFor({ state: "detached" });
    // Hidden, the time watched stands still; shown again, it catches up at once (76.9 s after it began: 1:16).
    const setVisibility = (state: string) =>
      page.evaluate((s) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => s });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    await setVisibility("hidden");
    const shown = await watched.textContent();
    await page.clock.runFor(5000);
    assert.equal(await watched.textContent(), shown);
    await setVisibility("visible");
    await page.locator("#panel-stream").getByText("Watching for 1:16", { exact: true }).waitFor();
    await page.close();
  });
});
