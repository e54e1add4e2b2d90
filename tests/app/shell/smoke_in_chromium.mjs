// Runs the smoke test's probe in Debian's chromium on a page served over loopback, as the application runs it
// in its window: the backdrop script before the page's own, the probe once the page has loaded, and its
// result taken from the navigation the probe makes. Prints the result's JSON on one line.
// Arguments: the playwright-core folder, the page's address, the backdrop script, the probe script.
const [playwrightFolder, address, backdropScript, probeScript] = process.argv.slice(2);
const { chromium } = await import(`${playwrightFolder}/index.mjs`);

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
});
let code = 0;
try {
  const page = await browser.newPage({ viewport: { width: 480, height: 760 } });
  await page.addInitScript(backdropScript);
  const result = new Promise((resolve) => {
    page.route("http://probe.invalid/**", (route) => {
      resolve(new URL(route.request().url()).searchParams.get("r"));
      route.abort();
    });
  });
  await page.goto(address, { waitUntil: "load", timeout: 120000 });
  await page.evaluate(probeScript);
  const r = await Promise.race([
    result,
    new Promise((_, reject) => setTimeout(() => reject(new Error("no probe result")), 120000)),
  ]);
  console.log(r);
} catch (error) {
  console.error(error);
  code = 1;
} finally {
  // Chromium's own shutdown can take minutes here; the driver kills it when this process ends.
  await Promise.race([browser.close(), new Promise((resolve) => setTimeout(resolve, 5000))]);
  process.exit(code);
}
