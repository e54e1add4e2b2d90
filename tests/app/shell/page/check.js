// Drives the shell from the page and reports each result through app_command {"report": name, "value": v}.
const shell = window.__qm;
const report = (name, value) => shell.invoke("app_command", { report: name, value });
const port = new URLSearchParams(location.search).get("port");

const policies = [];
document.addEventListener("securitypolicyviolation", (e) => policies.push(e.originalPolicy));

const settle = (promise) =>
  promise.then(
    (value) => ({ resolved: value }),
    (reason) => ({ rejected: reason, kind: typeof reason, isError: reason instanceof Error }),
  );

const imageLoads = (id) =>
  new Promise((resolve) => {
    const img = document.getElementById(id);
    if (img.complete) resolve(img.naturalWidth > 0);
    img.addEventListener("load", () => resolve(true));
    img.addEventListener("error", () => resolve(false));
  });

(async () => {
  await shell.listen("test-event", (payload) => report("event", payload));
  const ended = await shell.listen("test-event", (payload) => report("ended-listener", payload));
  ended();
  await report("echo", await settle(shell.invoke("app_command", { value: 5 })));
  await report("rejection", await settle(shell.invoke("app_command", { reject: "busy" })));
  await report("not-admitted", await settle(shell.invoke("open_devtools", {})));
  let fetched = "reached";
  try {
    await fetch(`http://127.0.0.1:${port}/from-page`);
  } catch (e) {
    fetched = "blocked";
  }
  await report("fetch", fetched);
  await new Promise((r) => setTimeout(r, 0));
  await report("policy", policies[0] ?? null);
  await report("missing-image", await imageLoads("missing"));
  await report("window-open", window.open("https://example.com/") === null);
  location.href = "https://example.com/away";
  await report("ready", true);
})();
