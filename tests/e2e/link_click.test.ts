// A link click: B's first start made its copy the desktop's handler of join links (its desktop entry and
// mimeapps.list in B's own XDG folders). Opening A's invite as a join link on B's desktop (`gio open`, as a
// chat program does for a clicked link) starts the registered handler, which hands the link to B's running
// copy, and B's page asks to confirm watching A.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { type Copy, startCopies } from "./support/copy";
import { copyInvite, goLive } from "./support/flows";
import { Game } from "./support/game";
import { Net } from "./support/net";
import { openDialog, visibleText } from "./support/page";
import { executable } from "./support/paths";
import { run } from "./support/processes";
import { reportingFailures } from "./support/report";
import { waitFor } from "./support/wait";

const A_NAME = "Ann";
const B_NAME = "Bo";
const ENTRY = "app.quillmere.join.desktop";

let net: Net;
let a: Copy;
let b: Copy;
let game: Game;

before(async () => {
  net = await Net.create();
  [a, b] = (await startCopies(net, executable(), ["A", "B"])) as [Copy, Copy];
  game = await reportingFailures(() => [a, b], () => Game.start(a));
});

after(async () => {
  try {
    await game?.stop();
    await Promise.all([a?.stop(), b?.stop()]);
  } finally {
    await net?.destroy();
  }
});

// The registration in B's XDG folders: the entry whose Exec runs B's executable with the link, and the
// scheme's default naming it.
function registration(copy: Copy): { entry: string; list: string } | null {
  const entryFile = join(copy.env.XDG_DATA_HOME!, "applications", ENTRY);
  const listFile = join(copy.env.XDG_CONFIG_HOME!, "mimeapps.list");
  if (!existsSync(entryFile) || !existsSync(listFile)) return null;
  const entry = readFileSync(entryFile, "utf8");
  const list = readFileSync(listFile, "utf8");
  const execLine = entry.split("\n").find((line) => line.startsWith("Exec="));
  const named = list.split("\n").some((line) => line.trim() === `x-scheme-handler/quillmere=${ENTRY};` || line.trim() === `x-scheme-handler/quillmere=${ENTRY}`);
  return execLine === `Exec="${copy.exe}" --deep-link %u` && named ? { entry, list } : null;
}

test("a join link opened on B's desktop reaches B's running copy, which asks to watch A", async () =>
  reportingFailures(
    () => [a, b],
    async () => {
      await Promise.all([a.page.enterName(A_NAME, 60_000), b.page.enterName(B_NAME, 60_000)]);

      // B's first start registered the scheme silently (a fresh home has no other handler).
      await waitFor(() => registration(b), {
        limitMs: 60_000,
        what: "B's link registration in its XDG folders",
        shown: () => {
          const entryFile = join(b.env.XDG_DATA_HOME!, "applications", ENTRY);
          const listFile = join(b.env.XDG_CONFIG_HOME!, "mimeapps.list");
          return `${entryFile}: ${existsSync(entryFile) ? JSON.stringify(readFileSync(entryFile, "utf8")) : "none"}; ${listFile}: ${existsSync(listFile) ? JSON.stringify(readFileSync(listFile, "utf8")) : "none"}`;
        },
      });

      await goLive(a);
      const web = await copyInvite(a);
      assert.match(web, /^https:\/\/[a-z0-9.-]+\/j#[A-Za-z0-9_-]+$/, "the copied invite is the web invite link");
      // The same invite as a join link: the web link's payload after the scheme's "join/".
      const deepLink = `quillmere://join/${web.slice(web.indexOf("/j#") + 3)}`;

      // B is on its Stream tab, as after its start: the confirmation must show all the same.
      await b.page.openTab("Stream");
      // Opened on B's desktop with B's environment, in B's namespace.
      const opened = await run("ip", ["netns", "exec", b.host.ns, "gio", "open", deepLink], { env: b.env, limitMs: 30_000 });
      assert.equal(opened.code, 0, `gio open said: ${opened.stdout}${opened.stderr}`);

      await b.page.until(
        `[...document.querySelectorAll('[role=dialog]')].some((d) => d.textContent.includes(${JSON.stringify(A_NAME)}) && d.getClientRects().length > 0)`,
        `the watch confirmation naming ${A_NAME}`,
        30_000,
      );
      await b.page.click("Watch", { within: openDialog });
      await b.page.until(visibleText(`Watching ${A_NAME}.`), `"Watching ${A_NAME}."`, 30_000);
    },
  ));
