// The Settings tab and the removal dialog in Debian's chromium, built from maximal replies against empty ones
// (goals: Settings ≤ 1.3×, removal ≤ 1.5×). Each sample is one fresh page; the time runs in the page from the
// replies' answer to the mutation that completes the screen, with its layout done. The Settings section is
// built at start-up, hidden, so its replies are held until the page has started and the tab shows "Loading
// your settings…": otherwise the figure would be the start-up's own time. Medians of 20, both kinds in one run.
//   QM_PAGE_DUMP=build/…/qm_page_dump node build.mjs --bench DIR && node DIR/screens.bench.mjs
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../test/support/chromium";
import { startPageServer } from "../test/support/page_server";

const SAMPLES = 20;
const hex = (n: number) => n.toString(16).padStart(64, "0");
const long = (n: number) => "ŗ".repeat(n);

function settingsReplies(maximal: boolean) {
  return {
    settings: { relayUrls: maximal ? Array.from({ length: 8 }, (_, i) => `https://${long(240)}${i}.example.com`) : [] },
    blocked: maximal ? Array.from({ length: 100 }, (_, i) => ({ id: hex(i), name: long(64), fingerprint: "ABCD-EFGH-JKMN" })) : [],
    report: { relays: maximal ? Array.from({ length: 8 }, (_, i) => ({ host: `${long(250)}${i}`, status: "healthy", home: i === 0, latencyMs: 20 })) : [], publicIpv4: true, publicIpv6: true, portMapping: "mapped" },
  };
}

function removalPreview(maximal: boolean) {
  const n = maximal ? 16 : 0;
  const path = (i: number) => `/home/ann/${long(280)}/${i}`;
  return {
    registry: Array.from({ length: n }, (_, i) => ({ target: "startupEntry", action: { type: "deleteStale", path: path(i), driveNotConnected: true } })),
    exeLeftovers: Array.from({ length: n }, (_, i) => path(i)),
    dataFolders: Array.from({ length: n }, (_, i) => ({ path: path(i), primary: i === 0, deleteCount: 5, foreign: Array.from({ length: 16 }, (_, j) => path(j)), foreignMore: 4, inUse: false })),
    firewall: { ownRules: maximal ? 1 : 0, stalePaths: Array.from({ length: n }, (_, i) => path(i)), staleMore: maximal ? 3 : 0, offer: "elevateAfterWarning" },
  };
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

const server = await startPageServer(process.env.QM_PAGE_DUMP!);
const browser = await launchChromium();
const fakeBridge = join(dirname(fileURLToPath(import.meta.url)), "fake-bridge.js");

// One page: the replies scripted, a mutation observer that stamps the first moment `done` holds.
async function sample(kind: "settings" | "removal", maximal: boolean): Promise<number> {
  const page = await browser.context.newPage();
  await page.addInitScript({ path: fakeBridge });
  await page.addInitScript(
    ([k, replies, preview]) => {
      const w = window as any;
      const { after, answer } = w.__fakeOutcomes;
      w.__start = {} as Record<string, number>;
      const stamp = (name: string) => (w.__start[name] = performance.now());
      const held = new Promise((resolve) => (w.__answerHeld = resolve));
      if (k === "settings") {
        w.__fake.scriptApp("getSettings", () => after(held, answer({ type: "settings", settings: replies.settings })));
        w.__fake.scriptApp("listBlocked", () => after(held, answer({ type: "blocked", blocked: replies.blocked })));
        w.__fake.scriptApp("runNetworkCheck", () => (stamp("report"), answer({ type: "networkReport", report: replies.report })));
      } else {
        w.__fake.scriptApp("prepareRemoval", () => {
          setTimeout(() => w.__fake.push("app-event", { type: "removalReady", token: "0123456789abcdef0123456789abcdef", preview }), 0);
          return answer({ type: "done" });
        });
      }
      // The first moment each condition holds, checked on every mutation from the start, once the layout it
      // asks for is done.
      w.__marks = {} as Record<string, number>;
      const conditions: Record<string, () => boolean> = {
        built: () => {
          if (document.querySelector('[aria-label="Blocked people"] > li:nth-child(100)')) return true;
          const heading = [...document.querySelectorAll("h3")].find((h) => h.textContent === "Blocked people");
          return !!heading?.nextElementSibling?.textContent?.includes("haven't blocked anyone");
        },
        report: () => !!document.querySelector('[aria-label="Network check result"] ul'),
        ready: () => !!document.querySelector('[role="dialog"] input'),
      };
      new MutationObserver(() => {
        for (const [name, holds] of Object.entries(conditions)) {
          if (name in w.__marks || !holds()) continue;
          document.documentElement.getBoundingClientRect();
          w.__marks[name] = performance.now();
        }
      }).observe(document, { subtree: true, childList: true, characterData: true });
    },
    [kind, settingsReplies(maximal), removalPreview(maximal)] as const,
  );
  await page.goto(server.url);
  const took = (name: string) =>
    page.waitForFunction((n) => n in (window as any).__marks, name).then(() => page.evaluate((n) => (window as any).__marks[n] - (window as any).__start[n], name));
  let ms: number;
  await page.getByRole("tab", { name: "Settings" }).click();
  if (kind === "settings") {
    await page.getByText("Loading your settings…").waitFor();
    await page.evaluate(() => {
      (window as any).__start.built = performance.now();
      (window as any).__answerHeld();
    });
    const built = await took("built");
    await page.getByRole("button", { name: "Run network check" }).click();
    ms = built + (await took("report"));
  } else {
    await page.evaluate(() => {
      (window as any).__start.ready = performance.now();
      [...document.querySelectorAll("button")].find((b) => b.textContent === "Remove from this PC…")!.click();
    });
    ms = await took("ready");
  }
  await page.close();
  return ms;
}

for (const kind of ["settings", "removal"] as const) {
  const empty: number[] = [];
  const full: number[] = [];
  for (let i = 0; i < SAMPLES; i++) {
    empty.push(await sample(kind, false));
    full.push(await sample(kind, true));
  }
  const goal = kind === "settings" ? 1.3 : 1.5;
  const ratio = median(full) / median(empty);
  console.log(`${kind}: empty ${median(empty).toFixed(2)} ms, maximal ${median(full).toFixed(2)} ms, ratio ${ratio.toFixed(3)} (goal ≤ ${goal})`);
}
await browser.close();
await server.close();
