// Starts as the application's page does (app_startup, which lets the deep-link inbox hand out its items) and
// reports through app_command {"report": name, "value": v} each notice and engine event the back end sends.
const shell = window.__qm;
const report = (name, value) => shell.invoke("app_command", { report: name, value });

(async () => {
  for (const name of ["app-notice", "node-event"]) {
    await shell.listen(name, (payload) => report(name, payload));
  }
  const startup = await shell.invoke("app_startup", {}).then(
    (value) => ({ resolved: value }),
    (reason) => ({ rejected: reason }),
  );
  await report("startup", startup);
})();
