// Ask window: offers to record a detected meeting.
(() => {
  "use strict";

  // The window appears unfocused in a screen corner: a click that was already on its way to
  // whatever lay underneath must not count as consent to record.
  const ARM_AFTER_MS = 300;
  const FALLBACK_TITLE = "Detekován hovor";

  const bridge = window.__KELVARIN__;

  function invoke(name, args) {
    if (!bridge) return Promise.reject("Chybí spojení s aplikací.");
    try {
      return Promise.resolve(bridge.invoke(name, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  const $ = (id) => document.getElementById(id);
  const yes = $("ask-yes");
  const no = $("ask-no");
  let accepting = false;

  yes.disabled = true;
  no.disabled = true;
  setTimeout(() => {
    yes.disabled = accepting;
    no.disabled = false;
  }, ARM_AFTER_MS);

  function showTitle(text) {
    const meeting = $("ask-meeting");
    const title = typeof text === "string" && text !== "" ? text : FALLBACK_TITLE;
    meeting.textContent = title;
    meeting.title = title;
  }

  invoke("ask_title").then(showTitle, () => showTitle(null));

  yes.addEventListener("click", async () => {
    $("ask-error").textContent = "";
    accepting = true;
    yes.disabled = true;
    try {
      // On success the program closes this window.
      await invoke("ask_accept");
    } catch (e) {
      $("ask-error").textContent = errorText(e);
      accepting = false;
      yes.disabled = false;
    }
  });

  no.addEventListener("click", () => {
    invoke("ask_dismiss").catch(() => {});
  });
})();
