// The steps that every watching case takes, as users take them: the main window moved off the game's corner,
// going live on the game's window, "Copy invite link" (the link read back from the streamer's clipboard), and
// the viewer pasting a link into its Watch tab, adding it and confirming.
import { type Copy } from "./copy";
import { describeWindows, geometry, moveWindow, windowsNamed, SCREEN } from "./desktop";
import { GAME } from "./game";
import { openDialog, statusText, visibleText } from "./page";
import { webRequire } from "./paths";
import { run, start } from "./processes";
import { waitFor } from "./wait";

export const INVITE_LINK = /^(https:\/\/[a-z0-9.-]+\/j#|quillmere:\/\/join\/)[A-Za-z0-9_-]+$/;

// The program's main window moved to the screen's right (each desktop has only that one).
export async function moveMainWindow(copy: Copy): Promise<void> {
  const [window] = await waitFor(() => windowsNamed(copy.desktop.display, "^Quillmere$").then((ids) => (ids.length ? ids : null)), {
    limitMs: 15_000,
    what: `${copy.label}'s main window`,
    shown: () => describeWindows(copy.desktop.display),
  });
  await moveWindow(copy.desktop.display, window!, SCREEN.width - 500, 0);
  await waitFor(async () => (await geometry(copy.desktop.display, window!)).x >= SCREEN.width - 500, {
    limitMs: 5000,
    what: `${copy.label}'s main window on the screen's right`,
    shown: () => describeWindows(copy.desktop.display),
  });
}

// Goes live on the game's window, from the Stream tab.
export async function goLive(copy: Copy): Promise<void> {
  await copy.page.openTab("Stream");
  await copy.page.choose("Source", GAME.title);
  await copy.page.click("Go Live");
  await copy.page.until(`${statusText("Stream status")} === "You're live."`, "its stream live", 60_000);
}

// "Copy invite link", and the link that it put on the copy's clipboard.
export async function copyInvite(copy: Copy, other = ""): Promise<string> {
  await copy.page.click("Copy invite link");
  await copy.page.until(visibleText("Copied. Paste the link in your Discord chat"), "that the link was copied");
  let onClipboard = "";
  return waitFor(
    async () => {
      const ran = await run("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: copy.desktop.display }, limitMs: 5000 });
      onClipboard = ran.stdout.trim();
      return ran.code === 0 && INVITE_LINK.test(onClipboard) && onClipboard !== other ? onClipboard : null;
    },
    { limitMs: 10_000, what: `an invite link on ${copy.label}'s clipboard`, shown: () => `the clipboard holds ${JSON.stringify(onClipboard)}` },
  );
}

// The viewer puts the link on its clipboard, pastes it (Ctrl+V) into its Watch tab's invite field and presses
// "Add stream"; the confirmation that names the streamer is then open.
export async function pasteInvite(viewer: Copy, link: string, streamerName: string): Promise<void> {
  await viewer.page.openTab("Watch");
  const field = await viewer.page.element("document.querySelector('input[placeholder^=\"quillmere://\"]')", "the invite field");
  const env = { ...process.env, DISPLAY: viewer.desktop.display };
  const offering = start(`xclip on ${viewer.label}'s display`, "xclip", ["-i", "-selection", "clipboard", "-quiet"], { env, stdin: "pipe" });
  offering.process.stdin?.end(link);
  try {
    await waitFor(async () => (await run("xclip", ["-o", "-selection", "clipboard"], { env, limitMs: 5000 })).stdout === link, {
      limitMs: 10_000,
      what: `the link on ${viewer.label}'s clipboard`,
      shown: () => offering.output(),
    });
    const { Key } = webRequire("selenium-webdriver") as typeof import("selenium-webdriver");
    await field.click();
    await field.sendKeys(Key.CONTROL, "a");
    await field.sendKeys(Key.CONTROL, "v");
    await viewer.page.until(`document.querySelector('input[placeholder^="quillmere://"]').value === ${JSON.stringify(link)}`, "the pasted invite in its field", 10_000);
  } finally {
    await offering.stop();
  }
  await viewer.page.click("Add stream");
  await viewer.page.until(`[...document.querySelectorAll('[role=dialog]')].some((d) => d.textContent.includes(${JSON.stringify(streamerName)}))`, `the confirmation naming ${streamerName}`);
}

// Confirms the open confirmation ("Watch") and waits until the Watch tab says it watches the streamer.
export async function confirmWatch(viewer: Copy, streamerName: string, limitMs = 30_000): Promise<void> {
  await viewer.page.click("Watch", { within: openDialog });
  await viewer.page.until(visibleText(`Watching ${streamerName}.`), `"Watching ${streamerName}."`, limitMs);
}

// The viewer's stage window: the one whose title holds the streamer's name.
export async function stageWindow(viewer: Copy, streamerName: string, limitMs = 15_000): Promise<number> {
  const [window] = await waitFor(() => windowsNamed(viewer.desktop.display, streamerName).then((ids) => (ids.length ? ids : null)), {
    limitMs,
    what: `a stage window titled with ${streamerName}'s name on ${viewer.label}'s desktop`,
    shown: () => describeWindows(viewer.desktop.display),
  });
  return window!;
}

// The Viewers card's rows (the streamer's page), as script expressions.
export const viewerRow = (name: string) =>
  `[...(document.querySelector('section[aria-label=Viewers]')?.querySelectorAll('.person') ?? [])].find((p) => p.textContent.includes(${JSON.stringify(name)}))`;

// "Stop" on the Stream tab and "Stop streaming" in its confirmation.
export async function stopStream(copy: Copy): Promise<void> {
  await copy.page.click("Stop");
  await copy.page.click("Stop streaming", { within: openDialog });
}

// The path line of the streamer's Viewers card row of `name` ("Direct", "Relay" or "via …"), or null; the
// viewer's own Watch tab shows no path.
export const viewerPath = (name: string) =>
  `([...(${viewerRow(name)}?.querySelectorAll('.text-label') ?? [])].map((s) => s.textContent.trim()).find((t) => t === 'Direct' || t === 'Relay' || t.startsWith('via ')) ?? null)`;

// Adds a relay through the Settings tab's "Add a relay" field and "Add relay", as a user types it; the list
// then names it under "Your relays". The engine takes its relays at its start: the program must be started
// again for the relay to be used.
export async function addRelay(copy: Copy, url: string): Promise<void> {
  await copy.page.openTab("Settings");
  const field = await copy.page.element(
    "document.getElementById([...document.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Add a relay')?.htmlFor)",
    'the "Add a relay" field',
  );
  await copy.page.run("arguments[0].scrollIntoView({ block: 'center' });", field);
  await field.sendKeys(url);
  await copy.page.click("Add relay");
  await copy.page.until(
    `[...(document.querySelector('[aria-label="Your relays"]')?.querySelectorAll('.mono') ?? [])].some((e) => e.textContent === ${JSON.stringify(url)})`,
    `${url} among "Your relays"`,
  );
}

// In the viewer's open confirmation: the custom relay named, "Watch" disabled until "Use this relay" is
// switched on, then switched on.
export const useRelaySwitch = `[...(${openDialog})?.querySelectorAll('[role=switch]') ?? []].find((s) => document.getElementById(s.getAttribute('aria-labelledby'))?.textContent.trim() === 'Use this relay')`;
export async function agreeToRelay(viewer: Copy, relayHost: string): Promise<void> {
  await viewer.page.until(`(${openDialog})?.textContent.includes(${JSON.stringify(`Custom relay: ${relayHost}`)})`, `"Custom relay: ${relayHost}"`);
  const toggle = await viewer.page.element(useRelaySwitch, '"Use this relay"');
  await toggle.click();
  await viewer.page.until(`${useRelaySwitch}?.getAttribute('aria-checked') === 'true'`, '"Use this relay" on');
}
