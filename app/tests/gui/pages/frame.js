// A page of ours loaded into a subframe: it tries both ways to reach the bridge. The shell
// must refuse the subframe's document, so none of these commands may ever arrive.
"use strict";
document.body.dataset.loaded = "yes";
try {
  window.webkit.messageHandlers.kelvarin.postMessage(JSON.stringify({ cmd: "subframe-direct", args: {} }));
} catch (e) { /* no handler */ }
try {
  window.parent.__KELVARIN__.invoke("subframe-parent", {});
} catch (e) { /* no bridge */ }
