// The program's own page, driven as a user drives it: buttons and tabs found by their own texts and clicked
// through WebDriver, fields typed into, and waits on what the page shows, each with a limit and, when it
// runs out, what the page showed instead. Every text a test matches is the page's own (web/src).
import { waitFor } from "./wait";

type WebDriver = import("selenium-webdriver").WebDriver;
type WebElement = import("selenium-webdriver").WebElement;

// Script expressions over the page's own texts.
export const visibleButton = (label: string, within = "document") =>
  `[...(${within})?.querySelectorAll('button') ?? []].find((b) => b.textContent.trim() === ${JSON.stringify(label)} && b.offsetParent !== null)`;
// The open dialog (a modal one covers the rest of the page).
export const openDialog = "document.querySelector('[role=dialog]')";
export const visibleText = (text: string) => `document.body.innerText.includes(${JSON.stringify(text)})`;
export const statusText = (label: string) => `(document.querySelector('[role=status][aria-label=${JSON.stringify(label)}]')?.textContent ?? '')`;

export class Page {
  readonly driver: WebDriver;
  private label: string;

  constructor(driver: WebDriver, label: string) {
    this.driver = driver;
    this.label = label;
  }

  run<T>(script: string, ...args: unknown[]): Promise<T> {
    return this.driver.executeScript(script, ...args) as Promise<T>;
  }

  text(): Promise<string> {
    return this.run<string>("return document.body.innerText;");
  }

  // Waits until the script expression `condition` holds in the page.
  async until(condition: string, what: string, limitMs = 30_000): Promise<void> {
    await waitFor(() => this.run<boolean>(`return !!(${condition});`), {
      limitMs,
      what: `${this.label}'s page to show ${what}`,
      everyMs: 150,
      shown: async () => `the page shows: ${JSON.stringify(await this.text())}`,
    });
  }

  // The element of a script expression, once it exists.
  async element(expression: string, what: string, limitMs = 30_000): Promise<WebElement> {
    return waitFor(() => this.run<WebElement | null>(`return ${expression} ?? null;`), {
      limitMs,
      what: `${this.label}'s page to show ${what}`,
      everyMs: 150,
      shown: async () => `the page shows: ${JSON.stringify(await this.text())}`,
    });
  }

  // Clicks the shown button of that label (inside `within`, a script expression) once it is enabled.
  async click(label: string, options: { limitMs?: number; within?: string } = {}): Promise<void> {
    const button = await this.element(
      `(() => { const b = ${visibleButton(label, options.within)}; return b && !b.disabled && b.getAttribute('aria-disabled') !== 'true' ? b : null; })()`,
      `an enabled "${label}" button`,
      options.limitMs ?? 30_000,
    );
    await button.click();
  }

  async openTab(label: string): Promise<void> {
    const tab = await this.element(`[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === ${JSON.stringify(label)})`, `the "${label}" tab`);
    await tab.click();
    await this.until(`document.querySelector('[role=tabpanel][aria-label=${JSON.stringify(label)}]')?.hidden === false`, `the ${label} tab's panel`);
  }

  // The first run: the welcome form takes the name and the three tabs appear.
  async enterName(name: string, limitMs = 30_000): Promise<void> {
    const field = await this.element("document.querySelector('form input')", "the welcome form's name field", limitMs);
    await field.sendKeys(name);
    await this.click("Continue");
    await this.until("document.querySelector('[role=tab]')", "the tabs after the name was saved", limitMs);
  }

  // Picks an option of the Select labelled `label` whose text contains `option`.
  async choose(label: string, option: string, limitMs = 30_000): Promise<void> {
    const find = `[...document.querySelectorAll('.field')].find((f) => f.querySelector('.select') && f.firstElementChild?.textContent === ${JSON.stringify(label)} && f.offsetParent !== null)`;
    const button = await this.element(`${find}?.querySelector('button.select-button:not([disabled])')`, `the "${label}" picker`, limitMs);
    await button.click();
    const item = await this.element(
      `[...(${find}?.querySelectorAll('[role=option]') ?? [])].find((o) => o.textContent.includes(${JSON.stringify(option)}))`,
      `"${option}" among the "${label}" picker's options`,
      limitMs,
    );
    await item.click();
    await this.until(`${find}?.querySelector('button.select-button')?.textContent.includes(${JSON.stringify(option)})`, `"${option}" picked as "${label}"`);
  }

  // What the page's bridge answers to one call, as the page's own promise settles: {ok, value}.
  async invoke(command: string, args: unknown, limitMs = 10_000): Promise<{ ok: boolean; value: unknown }> {
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const timer = setTimeout(() => done({ ok: false, value: "no answer within ${limitMs} ms" , hung: true }), ${limitMs});
       window.__qm.invoke(arguments[0], arguments[1]).then(
         (value) => { clearTimeout(timer); done({ ok: true, value }); },
         (value) => { clearTimeout(timer); done({ ok: false, value }); });`,
      command,
      args,
    ) as Promise<{ ok: boolean; value: unknown }>;
  }
}
