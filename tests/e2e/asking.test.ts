// Asking first: A turns on "Ask before anyone joins" and goes live. B's watch waits until A lets B in from
// the Viewers card's request, and then B's stage shows A's game; C is refused and its Watch tab says so. A
// then kicks and blocks B: B's entry says so, and B's next try with A's link is refused.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { type Copy, startCopies } from "./support/copy";
import { describeWindows, geometry, windowsNamed } from "./support/desktop";
import { copyInvite, goLive } from "./support/flows";
import { Game } from "./support/game";
import { Net } from "./support/net";
import { type Page, openDialog, visibleText } from "./support/page";
import { executable } from "./support/paths";
import { run } from "./support/processes";
import { reportingFailures } from "./support/report";
import { readCounters } from "./support/screen";
import { waitFor } from "./support/wait";

const A_NAME = "Ann";
const B_NAME = "Bo";
const C_NAME = "Cy";

let net: Net;
let a: Copy;
let b: Copy;
let c: Copy;
let game: Game;
let link = "";

before(async () => {
  net = await Net.create();
  [a, b, c] = (await startCopies(net, executable(), ["A", "B", "C"])) as [Copy, Copy, Copy];
  game = await reportingFailures(() => [a, b, c], () => Game.start(a));
});

after(async () => {
  try {
    await game?.stop();
    await Promise.all([a?.stop(), b?.stop(), c?.stop()]);
  } finally {
    await net?.destroy();
  }
});

const copies = () => [a, b, c];
const viewersCard = "document.querySelector('section[aria-label=Viewers]')";
// A's request row for the viewer of that name (the Requests list of A's Viewers card).
const requestRow = (name: string) =>
  `[...(${viewersCard}?.querySelectorAll('ul[aria-label=Requests] > li') ?? [])].find((li) => li.textContent.includes(${JSON.stringify(name)}) && li.textContent.includes('wants to watch'))`;
const watchingRow = (name: string) =>
  `[...(${viewersCard}?.querySelectorAll('ul[aria-label=Watching] > li') ?? [])].find((li) => li.textContent.includes(${JSON.stringify(name)}))`;
const inviteField = `document.querySelector('input[placeholder^="quillmere://"]')`;

// Types the invite into the Watch tab's field, presses "Add stream" and "Watch" in the confirmation.
async function addStream(page: Page): Promise<void> {
  await page.openTab("Watch");
  const field = await page.element(inviteField, "the invite field");
  await field.clear();
  await field.sendKeys(link);
  await page.until(`${inviteField}.value === ${JSON.stringify(link)}`, "the invite in its field", 10_000);
  await page.click("Add stream");
  await page.until(`[...document.querySelectorAll('[role=dialog]')].some((d) => d.textContent.includes(${JSON.stringify(A_NAME)}))`, `the confirmation naming ${A_NAME}`);
  await page.click("Watch", { within: openDialog });
}

test("A asks first: B waits, A lets B in and B watches; A refuses C", async () =>
  reportingFailures(copies, async () => {
    await Promise.all([a.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000), c.page.enterName(C_NAME, 60_000)]);

    // A turns on "Ask before anyone joins" on its Stream tab and goes live on the game's window.
    await a.page.openTab("Stream");
    const askSwitch = `[...document.querySelectorAll('[role=switch]')].find((s) => document.getElementById(s.getAttribute('aria-labelledby'))?.textContent.trim() === 'Ask before anyone joins' && s.offsetParent !== null)`;
    const toggle = await a.page.element(`(() => { const s = ${askSwitch}; return s && !s.disabled ? s : null; })()`, `the "Ask before anyone joins" switch`);
    if ((await toggle.getAttribute("aria-checked")) !== "true") await toggle.click();
    await a.page.until(`${askSwitch}?.getAttribute('aria-checked') === 'true'`, `"Ask before anyone joins" turned on`);
    await goLive(a);
    link = await copyInvite(a);

    // B's watch waits for A's answer; A's Viewers card shows B's request.
    await addStream(b.page);
    await b.page.until(visibleText(`Waiting for ${A_NAME} to let you in…`), `"Waiting for ${A_NAME} to let you in…"`, 30_000);
    await a.page.until(requestRow(B_NAME), `${B_NAME}'s request in the Viewers card`, 30_000);
    assert.equal((await windowsNamed(b.desktop.display, A_NAME)).length, 0, `a stage window on B's desktop before A let B in: ${await describeWindows(b.desktop.display)}`);

    // A lets B in: B's stage shows A's game, its counter rising.
    await a.page.click("Allow", { within: requestRow(B_NAME) });
    await b.page.until(visibleText(`Watching ${A_NAME}.`), `"Watching ${A_NAME}."`, 30_000);
    const [stage] = await waitFor(() => windowsNamed(b.desktop.display, A_NAME).then((ids) => (ids.length ? ids : null)), {
      limitMs: 15_000,
      what: `a stage window titled with ${A_NAME}'s name on B's desktop`,
      shown: () => describeWindows(b.desktop.display),
    });
    const seen = await readCounters(b.desktop.display, await geometry(b.desktop.display, stage!), { forMs: 15_000, enough: 6 });
    process.stderr.write(`B's stage showed ${seen.readings.map((r) => r.number).join(" ")} (${seen.grabs} pictures, ${seen.unreadable} unreadable)\n`);
    assert.ok(seen.readings.length >= 3, `B's stage showed ${seen.readings.length} different counters in ${seen.grabs} pictures (${seen.unreadable} unreadable)`);
    for (let i = 1; i < seen.readings.length; i++) {
      assert.ok(seen.readings[i]!.number > seen.readings[i - 1]!.number, `B's stage went from ${seen.readings[i - 1]!.number} to ${seen.readings[i]!.number}`);
    }
    await a.page.until(watchingRow(B_NAME), `${B_NAME} among the watching viewers`);

    // A refuses C: C's Watch tab says so.
    await addStream(c.page);
    await a.page.until(requestRow(C_NAME), `${C_NAME}'s request in the Viewers card`, 30_000);
    await a.page.click("Deny", { within: requestRow(C_NAME) });
    await c.page.until(visibleText(`${A_NAME} didn't let you in.`), `"${A_NAME} didn't let you in."`, 30_000);
    await a.page.until(`!(${requestRow(C_NAME)})`, `${C_NAME}'s request gone from the Viewers card`);
    assert.equal((await windowsNamed(c.desktop.display, A_NAME)).length, 0, `a stage window on C's desktop: ${await describeWindows(c.desktop.display)}`);
  }));

test("A kicks and blocks B: B's entry says so and B's next try is refused", async () =>
  reportingFailures(copies, async () => {
    assert.ok(link, "the first test left no invite");
    // The watching row's actions menu, "Kick & block", and the confirmation's "Kick & block".
    const menu = await a.page.element(`${watchingRow(B_NAME)}?.querySelector('button[aria-haspopup=menu]')`, `the actions of ${B_NAME}'s row`);
    await menu.click();
    const item = await a.page.element(`[...(${watchingRow(B_NAME)}?.querySelectorAll('[role=menuitem]') ?? [])].find((m) => m.textContent.trim() === 'Kick & block')`, `"Kick & block" in ${B_NAME}'s menu`);
    await item.click();
    await a.page.until(`${openDialog}?.textContent.includes('Kick and block?')`, `the "Kick and block?" confirmation`);
    await a.page.click("Kick & block", { within: openDialog });

    await b.page.until(visibleText(`${A_NAME} removed you from the stream and blocked you.`), `"${A_NAME} removed you from the stream and blocked you."`, 30_000);
    await a.page.until(`!(${watchingRow(B_NAME)})`, `${B_NAME} gone from the Viewers card`);

    // B removes the ended entry and adds A's link again: refused without a request on A's side.
    const remove = await b.page.element(`[...document.querySelectorAll('button[data-remove]')].find((r) => r.textContent.includes(${JSON.stringify(A_NAME)}))`, `the Remove button of ${A_NAME}'s entry`);
    await remove.click();
    await b.page.until(`!document.querySelector('button[data-remove]')`, "the entry removed");
    await addStream(b.page);
    let shownAgain = false;
    await waitFor(
      async () => {
        shownAgain ||= await a.page.run<boolean>(`return !!(${requestRow(B_NAME)}) || !!(${watchingRow(B_NAME)});`);
        return b.page.run<boolean>(`return ${visibleText(`${A_NAME} didn't let you in.`)};`);
      },
      { limitMs: 30_000, what: `B's page to say "${A_NAME} didn't let you in."`, shown: async () => `B's page shows ${JSON.stringify(await b.page.text())}` },
    );
    assert.ok(!shownAgain, `A's Viewers card showed the blocked ${B_NAME} again`);
    assert.equal((await windowsNamed(b.desktop.display, A_NAME)).length, 0, `a stage window on B's desktop after the block: ${await describeWindows(b.desktop.display)}`);
  }));
