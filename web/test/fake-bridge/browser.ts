// The fake bridge as the browser suites inject it before the page's own script: window.__qm is its object,
// window.__fake the fake itself, steered from the test through page.evaluate.
import { FakeBridge, after, answer, delay, reject, silence } from "./fake_bridge";

const fake = new FakeBridge();
const scope = window as unknown as Record<string, unknown>;
scope.__fake = fake;
scope.__fakeOutcomes = { after, answer, delay, reject, silence };
scope.__qm = fake.injected;

// A page reloaded by the WebKitGTK suite finds its startup reply in the session's storage.
try {
  const startup = sessionStorage.getItem("qm-startup");
  if (startup !== null) fake.script("app_startup", () => answer(JSON.parse(startup)));
} catch {
  // no storage: the default reply stands
}
