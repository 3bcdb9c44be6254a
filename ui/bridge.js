// The program's bridge, injected into every page before its scripts run: commands go out through
// invoke, deliveries come in through listen. Without it (a page opened outside the program) every
// command fails with a text the page can show.
const bridge = window.__KELVARIN__;

export function invoke(name, args) {
  if (!bridge) return Promise.reject("Chybí spojení s aplikací.");
  try {
    return Promise.resolve(bridge.invoke(name, args || {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event, handler) {
  if (bridge) bridge.listen(event, handler);
}

export function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}
