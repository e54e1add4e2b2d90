// The fake bridge as the browser suites inject it before the page's own script: window.__qm is its object,
// window.__fake the fake itself, steered from the test through page.evaluate.
import { FakeBridge, answer, delay, reject, silence } from "./fake_bridge";

const fake = new FakeBridge();
const scope = window as unknown as Record<string, unknown>;
scope.__fake = fake;
scope.__fakeOutcomes = { answer, delay, reject, silence };
scope.__qm = fake.injected;
