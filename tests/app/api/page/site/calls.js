// Calls the back end from the page and reports each answer, and each event received, through
// app_command {"report": name, "value": v}, which the harness prints and never hands on.
const shell = window.__qm;
const report = (name, value) => shell.invoke("app_command", { report: name, value });
const settle = (promise) =>
  promise.then(
    (value) => ({ resolved: value }),
    (reason) => ({ rejected: reason, kind: typeof reason }),
  );
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

(async () => {
  for (const name of ["node-event", "app-notice", "engine-state", "app-event"]) {
    await shell.listen(name, (payload) => report("event", { name, text: JSON.stringify(payload) }));
  }
  await report("startup", await settle(shell.invoke("app_startup", {})));
  await report("settings", await settle(shell.invoke("app_command", { cmd: { type: "getSettings" } })));
  const listSources = () => settle(shell.invoke("node_command", { cmd: { type: "listSources" } }));
  let sent = await listSources();
  // The engine starts beside the page and answers "busy" until it runs.
  for (let i = 0; i < 1200 && sent.rejected === "busy"; i++) {
    await sleep(100);
    sent = await listSources();
  }
  await report("node", sent);
  await report("listening", true);
})();
