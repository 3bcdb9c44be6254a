// Exercises the bridge from a page of ours and reports what the page saw through one last
// invocation whose (unknown) name carries the report, so the program's trace log shows it.
"use strict";
const B = window.__KELVARIN__;

async function outcome(name, args) {
  try {
    const value = await B.invoke(name, args);
    // Objects are reported by their keys, to keep the report short.
    const shown = value && typeof value === "object" ? Object.keys(value) : value;
    return { ok: true, type: value === null ? "null" : typeof value, value: shown };
  } catch (e) {
    return { ok: false, type: typeof e, isError: e instanceof Error, value: e };
  }
}

async function main() {
  const report = { bridge: typeof B, events: [] };
  report.frozen = Object.isFrozen(B);
  try { window.__KELVARIN__ = null; } catch (e) { /* strict mode throws */ }
  report.replaced = window.__KELVARIN__ !== B;
  B.listen("recorder-event", (p) => report.events.push(p));
  report.get_state = await outcome("get_state", {});
  report.unknown = await outcome("no_such_command", {});
  report.bad_arg = await outcome("list_recordings", { limit: "zwanzig" });
  report.unserialisable = await outcome("get_state", { x: 1n });
  // A foreign address: the navigation lock ignores it and the page stays.
  const before = location.href;
  try { window.open("http://127.0.0.1:48123/", "_blank"); } catch (e) { /* refused */ }
  const link = document.createElement("a");
  link.href = "http://127.0.0.1:48123/elsewhere";
  document.body.appendChild(link);
  link.click();
  await new Promise((r) => setTimeout(r, 500));
  report.stayed = location.href === before;
  // A page of ours in a subframe: the shell refuses its document.
  const frame = document.createElement("iframe");
  frame.src = "frame.html";
  document.body.appendChild(frame);
  await new Promise((r) => setTimeout(r, 1000));
  let doc = null;
  try { doc = frame.contentDocument; } catch (e) { /* cross-origin */ }
  report.frame_loaded = !!(doc && doc.body && doc.body.dataset.loaded === "yes");
  document.getElementById("out").textContent = JSON.stringify(report, null, 1);
  await outcome("report:" + JSON.stringify(report), {});
  // Events that arrive later are reported again, one report per event.
  B.listen("recorder-event", (p) => { outcome("event:" + JSON.stringify(p), {}); });
  location.assign("http://127.0.0.1:48123/assigned");
  setTimeout(() => outcome("still-here:" + location.href, {}), 1000);
}

main();
