// A page that is not the application's own: every call it makes is refused by the back end's caller check.
// It reports each answer, and its own address, through the report call the harness prints.
const shell = window.__qm;
const report = (name, value) => shell.invoke("app_command", { report: name, value });
const settle = (promise) =>
  promise.then(
    (value) => ({ resolved: value }),
    (reason) => ({ rejected: reason, kind: typeof reason }),
  );

(async () => {
  await report("href", window.location.href);
  await report("startup", await settle(shell.invoke("app_startup", {})));
  await report("settings", await settle(shell.invoke("app_command", { cmd: { type: "getSettings" } })));
  await report("node", await settle(shell.invoke("node_command", { cmd: { type: "listSources" } })));
  await report("done", true);
})();
