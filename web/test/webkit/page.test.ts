// The page in WebKitGTK, in the application's own window with the fake bridge in place of the shell's
// (JavaScriptCore's own Unicode data and policy enforcement): welcome, go live, pause,
// stop, the content security policy, grapheme counts against Unicode's own test file, the window icon and a
// fingerprint copied to the X clipboard; screenshots of each screen.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { WEB_DIR, webRequire } from "../support/modules";
import { type WebKitSession, startShell, pageScripts } from "../support/webkit";

let session: WebKitSession;
before(async () => {
  session = await startShell(process.env.QM_API_HARNESS!);
});
after(async () => {
  await session?.close();
});

const hex = (n: number) => n.toString(16).padStart(64, "0");

const { run, until } = pageScripts(() => session, 10_000);

async function push(event: string, payload: unknown): Promise<void> {
  await run("window.__fake.push(arguments[0], arguments[1]);", event, payload);
}

// The window as the X server shows it (WebDriver's own screenshot hangs on its second call in this
// WebKitGTK), grabbed by ffmpeg at the window's place on the screen.
function windowGeometry(): { id: string; x: number; y: number; w: number; h: number } {
  const env = { ...process.env, DISPLAY: session.display };
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { env }).toString();
  const id = /^\s*(0x[0-9a-f]+) "Quillmere"/m.exec(tree)?.[1];
  assert.ok(id, "the Quillmere window");
  const info = execFileSync("xwininfo", ["-id", id], { env }).toString();
  const read = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
  return { id, x: read("Absolute upper-left X"), y: read("Absolute upper-left Y"), w: read("Width"), h: read("Height") };
}

async function shot(name: string): Promise<void> {
  const dir = process.env.QM_SCREENSHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await new Promise((resolve) => setTimeout(resolve, 200));
  const g = windowGeometry();
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-video_size", `${g.w}x${g.h}`, "-i", `${session.display}+${g.x},${g.y}`, "-frames:v", "1", join(dir, `${name}.png`)]);
}

async function openPage(startup: Record<string, unknown>): Promise<void> {
  await session.driver.get("qmapp://app/index.html");
  await until("window.__fake", "the fake bridge");
  // The first startup read may have been answered before this script: reload with the reply in place.
  await run(
    "sessionStorage.setItem('qm-startup', JSON.stringify(arguments[0]));",
    startup,
  );
  await session.driver.navigate().refresh();
  await until("document.querySelector('.app')", "the page");
}

// The innermost element (a button first) whose text is exactly this.
const text = (selectorText: string) =>
  `([...document.querySelectorAll('button, [role=menuitem]')].find((e) => e.textContent === ${JSON.stringify(selectorText)}) ?? [...document.querySelectorAll('p, span, div')].reverse().find((e) => e.textContent === ${JSON.stringify(selectorText)}))`;

test("welcome, go live, pause and stop", async () => {
  await openPage({ name: null, engine: "ready" });
  await until("document.querySelector('input')", "the welcome form");
  await shot("welcome");
  await run("const f = document.querySelector('input'); f.value = '  Ann  '; f.dispatchEvent(new Event('input', { bubbles: true }));");
  await run("window.__fake.script('app_startup', () => window.__fakeOutcomes.answer({ name: 'Ann' }));");
  await run("document.querySelector('form button[type=submit]').click();");
  await until("document.querySelector('[role=tab]')", "the sections");
  assert.deepEqual(await run("return window.__fake.sent('setName');"), [{ type: "setName", name: "Ann" }]);

  await push("node-event", { type: "sources", sources: [{ id: "A", name: "Game", kind: "window" }] });
  await until(`${text("Go Live")} && !${text("Go Live")}.disabled`, "Go Live enabled");
  await shot("stream-setup");
  await run(`${text("Go Live")}.click();`);
  await until("window.__fake.sent('goLive').length === 1", "goLive sent");
  await push("node-event", { type: "streamStatus", state: "live", viewers: 2, viewerCap: 4, rung: { w: 1920, h: 1080, fps: 60 } });
  await until(text("Pause"), "the on-air controls");
  await run(`${text("Pause")}.click();`);
  await until("window.__fake.sent('pause').length === 1", "pause sent");
  await push("node-event", { type: "streamStatus", state: "live", viewers: 2, viewerCap: 4, paused: true });
  await until(text("Resume"), "Resume");
  await shot("stream-paused");
  await run(`${text("Stop")}.click();`);
  await until("document.querySelector('[role=dialog]')", "the stop dialog");
  await shot("stop-dialog");
  assert.match(await run<string>("return document.querySelector('[role=dialog]').textContent;"), /2 people watching will be disconnected\./);
  await run(`${text("Stop streaming")}.click();`);
  await until("window.__fake.sent('stop').length === 1", "stop sent");
  await push("node-event", { type: "streamStatus", state: "offline" });
  await until(text("Go Live"), "offline again");
});

test("the policy: an inline script never runs, eval throws, a fetch to 127.0.0.1:1420 fails", async () => {
  const result = await session.driver.executeAsyncScript<Record<string, unknown>>(`
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    window.ran = false;
    const s = document.createElement('script');
    s.textContent = 'window.ran = true';
    document.body.append(s);
    setTimeout(async () => {
      let evalThrew = false;
      try { eval('1'); } catch { evalThrew = true; }
      let functionThrew = false;
      try { new Function('return 1')(); } catch { functionThrew = true; }
      let fetchFailed = false;
      try { await fetch('http://127.0.0.1:1420/'); } catch { fetchFailed = true; }
      done({ ran: window.ran, evalThrew, functionThrew, fetchFailed, violations });
    }, 50);
  `);
  assert.equal(result.ran, false);
  assert.equal(result.evalThrew, true);
  assert.equal(result.functionThrew, true);
  assert.equal(result.fetchFailed, true);
  assert.ok((result.violations as string[]).some((d) => d.startsWith("script-src")), JSON.stringify(result.violations));
});

test("grapheme clusters as Unicode 15.0's GraphemeBreakTest.txt counts them", async () => {
  const file = "/usr/share/unicode/auxiliary/GraphemeBreakTest.txt";
  assert.ok(existsSync(file), `${file} (Debian's unicode-data)`);
  const cases: { text: string; count: number; line: string }[] = [];
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const body = line.split("#")[0]!.trim();
    if (!body) continue;
    const parts = body.split(/\s+/);
    let textValue = "";
    let count = 0;
    for (const part of parts) {
      if (part === "÷") count++;
      else if (part !== "×") textValue += String.fromCodePoint(parseInt(part, 16));
    }
    cases.push({ text: textValue, count: count - 1, line: body });
  }
  const counts = await run<number[]>(
    "const s = new Intl.Segmenter(undefined, { granularity: 'grapheme' }); return arguments[0].map((t) => [...s.segment(t)].length);",
    cases.map((c) => c.text),
  );
  const wrong = cases.flatMap((c, i) => (counts[i] === c.count ? [] : [`${c.line}: ${counts[i]}`]));
  assert.ok(cases.length > 500);
  assert.deepEqual(wrong, []);
});

// The page's own layout-name check, bundled from its source and run in WebKitGTK's engine.
function layoutNameCheck(): string {
  const esbuild = webRequire("esbuild") as typeof import("esbuild");
  const built = esbuild.buildSync({
    entryPoints: [join(WEB_DIR, "src/layouts/layout_name.ts")],
    bundle: true,
    format: "iife",
    globalName: "qmLayoutName",
    write: false,
  });
  return built.outputFiles[0]!.text;
}

test("layout names: canonically equivalent spellings give Unicode 15.0's NFC form, compatibility forms count as what NFKC makes them", async () => {
  const file = "/usr/share/unicode/NormalizationTest.txt.bz2";
  assert.ok(existsSync(file), `${file} (Debian's unicode-data)`);
  const lines: string[][] = [];
  for (const line of execFileSync("bzip2", ["-dc", file], { maxBuffer: 64 << 20 }).toString("utf8").split("\n")) {
    const body = line.split("#")[0]!.trim();
    if (!body || body.startsWith("@")) continue;
    lines.push(body.split(";").slice(0, 5).map((column) => String.fromCodePoint(...column.trim().split(" ").map((h) => parseInt(h, 16)))));
  }
  assert.ok(lines.length > 15000, `${lines.length} lines`);
  type Check = { ok: boolean; name?: string; reason?: string };
  await run(`${layoutNameCheck()}; window.qmLayoutName = qmLayoutName;`);
  // In the page: c1, c2 and c3 are one canonical class, c4 and c5 another, so each class gives one outcome;
  // where the check leaves the NFC column as it is, every spelling of it gives exactly that column.
  const compare = `
    const seen = new Map();
    const checkLayoutName = (t) => seen.get(t) ?? seen.set(t, window.qmLayoutName.checkLayoutName(t)).get(t);
    const same = (a, b) => a.ok === b.ok && a.name === b.name && a.reason === b.reason;
    const out = { wrong: [], compared: 0 };
    for (const row of arguments[0]) {
      const [c1, c2, c3, c4, c5] = row.map((t) => checkLayoutName(t));
      const codes = row.map((t) => [...t].map((ch) => ch.codePointAt(0).toString(16)).join(" ")).join(";");
      if (!same(c1, c2) || !same(c3, c2) || !same(c5, c4)) out.wrong.push("outcome " + codes);
      if (c2.ok && c2.name === row[1]) {
        out.compared++;
        if (c1.name !== row[1] || c3.name !== row[1]) out.wrong.push("name " + codes);
      }
    }
    return out;`;
  const wrong: string[] = [];
  let compared = 0;
  for (let at = 0; at < lines.length; at += 4000) {
    const part = await run<{ wrong: string[]; compared: number }>(compare, lines.slice(at, at + 4000));
    wrong.push(...part.wrong);
    compared += part.compared;
  }
  assert.ok(compared > 10000, `${compared} names compared`);
  assert.deepEqual(wrong.slice(0, 20), []);

  // A compatibility character whose NFKC form is one ASCII letter or digit takes that letter's place in the
  // fingerprint shape; the same name with a character of no such form stays allowed.
  const letters = lines.filter((columns) => /^[A-Za-z0-9]$/.test(columns[4]!) && columns[0] !== columns[4]).map((columns) => columns[0]!);
  assert.ok(letters.length > 500, `${letters.length} compatibility letters`);
  const shaped = await run<Check[]>(
    'const { checkLayoutName } = window.qmLayoutName; return arguments[0].flatMap((c) => [checkLayoutName(c + "ABC-DEFG-HJKM"), checkLayoutName("ABC" + c + " DEFG-HJKM")]);',
    letters,
  );
  const missed = letters.flatMap((c, i) => {
    const [refused, spaced] = [shaped[2 * i]!, shaped[2 * i + 1]!];
    const code = c.codePointAt(0)!.toString(16);
    return [...(refused.reason === "notAllowed" ? [] : [`${code} not refused`]), ...(spaced.ok ? [] : [`${code} spaced: ${spaced.reason}`])];
  });
  assert.deepEqual(missed.slice(0, 20), []);
});

test("the window's icon is the context's 32 × 32 icon in its two colours", () => {
  const { id } = windowGeometry();
  const out = execFileSync("xprop", ["-id", id, "-notype", "32c", "_NET_WM_ICON"], { env: { ...process.env, DISPLAY: session.display } }).toString();
  const values = out.replace(/^[^=]*=/, "").split(",").map((v) => Number(v.trim()));
  assert.equal(values[0], 32);
  assert.equal(values[1], 32);
  const pixels = values.slice(2);
  assert.equal(pixels.length, 1024);
  assert.deepEqual([...new Set(pixels.map((p) => (p >>> 0).toString(16)))].sort(), ["ff1c1f26", "ffa9b8f5"]);
});

test("Copy fingerprint reaches the X clipboard", async () => {
  await push("node-event", { type: "streamStatus", state: "live", viewers: 1, viewerCap: 4 });
  await push("node-event", { type: "viewers", viewers: [{ id: hex(1), name: "Bea", fingerprint: "abcd-efgh-ijkl", state: "watching" }] });
  await until("document.querySelector('[aria-label=\"Actions for Bea\"]')", "the viewer's menu");
  await run("document.querySelector('[aria-label=\"Actions for Bea\"]').click();");
  await until(text("Copy fingerprint"), "the menu");
  await shot("viewer-menu");
  // A WebDriver click is the user's own gesture, which the clipboard asks for (a script's click is not).
  await (await run<import("selenium-webdriver").WebElement>(`return ${text("Copy fingerprint")};`)).click();
  await until("document.querySelector('[aria-label=\"Viewer activity\"]').textContent.includes('Fingerprint')", "the copy's note");
  const note = await run<string>("return document.querySelector('[aria-label=\"Viewer activity\"]').textContent;");
  assert.equal(note, "Fingerprint copied.");
  const clip = execFileSync("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: session.display } }).toString();
  assert.equal(clip, "ABCD-EFGH-IJKL");
});
