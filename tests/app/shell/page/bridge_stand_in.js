// A stand-in for the bridge that answers nothing: were the shell to run it, the page's reports would never
// arrive.
window.__qm = { invoke: () => new Promise(() => {}), listen: () => new Promise(() => {}) };
