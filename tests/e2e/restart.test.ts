// A viewer's program closed and started again keeps what it knew: B (watching A, who asks before anyone joins)
// closes its window with the watch open and is started again on the same folder. Its name and a changed
// setting read the same on its Settings tab, its confirmation for A's invite says it knows A, and A's request
// for B carries the "Seen before" badge.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Copy, startCopies } from "./support/copy";
import { windowsNamed } from "./support/desktop";
import { Game } from "./support/game";
import { copyInvite, goLive, moveMainWindow, pasteInvite, stopStream } from "./support/flows";
import { Net } from "./support/net";
import { openDialog } from "./support/page";
import { executable } from "./support/paths";
import { reportingFailures } from "./support/report";
import { waitFor } from "./support/wait";

const A_NAME = "Ann";
const B_NAME = "Bo";

let net: Net;
let a: Copy;
let b: Copy;
let again: Copy | null = null;
let game: Game;

before(async () => {
  net = await Net.create();
  [a, b] = (await startCopies(net, executable(), ["A", "B"])) as [Copy, Copy];
  game = await reportingFailures(() => [a, b], () => Game.start(a));
});

after(async () => {
  try {
    await game?.stop();
    await again?.stop();
    await Promise.all([a?.stop(), b?.stop()]);
  } finally {
    await net?.destroy();
  }
});

// The shown switch of that label (the Stream tab has one of the same label as the Settings tab).
const switchNamed = (label: string) =>
  `[...document.querySelectorAll('[role=switch]')].find((s) => s.offsetParent !== null && document.getElementById(s.getAttribute('aria-labelledby'))?.textContent === ${JSON.stringify(label)})`;
const switchOn = (label: string) => `${switchNamed(label)}?.getAttribute('aria-checked')`;

async function setSwitch(copy: Copy, label: string, on: boolean): Promise<void> {
  await copy.page.openTab("Settings");
  const button = await copy.page.element(`(() => { const s = ${switchNamed(label)}; return s && !s.disabled ? s : null; })()`, `the enabled "${label}" switch`);
  if ((await copy.page.run<string>(`return ${switchOn(label)};`)) !== String(on)) {
    // The Settings tab is taller than the window: the switch is brought into view first, as a user scrolls.
    await copy.page.run("arguments[0].scrollIntoView({ block: 'center' });", button);
    await button.click();
  }
  await copy.page.until(`${switchOn(label)} === ${JSON.stringify(String(on))}`, `"${label}" ${on ? "on" : "off"}`);
}

// A's Viewers card's request from `name`, and its badge.
const requestBadge = (name: string) =>
  `[...(document.querySelector('section[aria-label=Viewers] ul[aria-label=Requests]')?.querySelectorAll('li') ?? [])].find((r) => r.textContent.includes(${JSON.stringify(name)}))?.querySelector('.badge')?.textContent ?? ''`;
const requestEntry = (name: string) =>
  `[...(document.querySelector('section[aria-label=Viewers] ul[aria-label=Requests]')?.querySelectorAll('li') ?? [])].find((r) => r.textContent.includes(${JSON.stringify(name)}))`;

async function allow(name: string, badge: string): Promise<void> {
  await a.page.until(`${requestBadge(name)} === ${JSON.stringify(badge)}`, `${name}'s request marked "${badge}"`, 30_000);
  await a.page.click("Allow", { within: requestEntry(name) });
}

test("B closed with a watch open and started again keeps its name, its settings and A; A has seen B before", async () =>
  reportingFailures(
    () => [a, b, ...(again ? [again] : [])],
    async () => {
      await Promise.all([a.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000)]);
      await Promise.all([moveMainWindow(a), moveMainWindow(b)]);
      await setSwitch(a, "Ask before anyone joins", true);
      await setSwitch(b, "Join sounds", false);

      await goLive(a);
      const link = await copyInvite(a);
      await pasteInvite(b, link, A_NAME);
      await b.page.click("Watch", { within: openDialog });
      await allow(B_NAME, "New person");
      await b.page.until(`document.body.innerText.includes("Watching ${A_NAME}.")`, `"Watching ${A_NAME}."`, 30_000);

      // The title bar's Close; with a watch open the window may only hide, so the program then gets SIGTERM.
      const close = await b.page.element("document.querySelector('button[aria-label=Close]')", "the title bar's Close");
      await close.click();
      await waitFor(async () => (await windowsNamed(b.desktop.display, "^Quillmere$")).length === 0 || (await b.programPids()).length === 0, {
        limitMs: 15_000,
        what: "B's window to close",
      });
      const closedByItself = (await b.programPids()).length === 0;
      if (closedByItself) await b.endDriver();
      else await b.killProgram("SIGTERM", 20_000);
      process.stderr.write(`B's Close ${closedByItself ? "ended the program" : "hid its window; the program was given SIGTERM"}\n`);

      again = await Copy.start("B", net, executable(), { sharing: b });
      await again.page.until("document.querySelector('[role=tab]')", "its tabs (no welcome form: the name kept)", 60_000);
      await moveMainWindow(again);
      await again.page.openTab("Settings");
      const field = await again.page.element(
        `[...document.querySelectorAll('.field')].find((f) => f.querySelector('label')?.textContent === "Your name")?.querySelector('input')`,
        'the "Your name" field',
      );
      assert.equal(await field.getAttribute("value").then((v) => v ?? ""), B_NAME, "B's name after its restart");
      await again.page.until(`${switchOn("Join sounds")} === "false"`, '"Join sounds" still off');

      // A goes live anew (a viewer let in once during a stream comes back to it without asking) with a new
      // invite. A is known: B's confirmation of the invite says so, and A's request for B says B was seen before.
      await stopStream(a);
      await a.page.until(`!${requestEntry(B_NAME)} && document.body.innerText.includes("Go Live")`, "its stream stopped");
      await goLive(a);
      const second = await copyInvite(a, link);
      await pasteInvite(again, second, A_NAME);
      await again.page.until(`${openDialog}?.innerText.includes("Known: ${A_NAME}")`, `"Known: ${A_NAME}" in the confirmation`);
      await again.page.click("Watch", { within: openDialog });
      await allow(B_NAME, "Seen before");
      await again.page.until(`document.body.innerText.includes("Watching ${A_NAME}.")`, `"Watching ${A_NAME}."`, 30_000);
    },
  ));
