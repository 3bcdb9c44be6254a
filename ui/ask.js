// Ask window: offers to record a detected meeting.
import { invoke, errorText } from "./bridge.js";

// The window appears unfocused in a screen corner: a click that was already on its way to
// whatever lay underneath must not count as consent to record.
const ARM_AFTER_MS = 300;
const FALLBACK_TITLE = "Detekován hovor";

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
