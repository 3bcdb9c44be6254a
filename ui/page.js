// What the views of the main window share: the last state the program reported, the refreshes
// that ask for it again, the switch between the wizard and the app's views, and the focus after
// an action.
import { invoke } from "./bridge.js";
import { $, show, isShown, setError, focusOn, mendFocus } from "./dom.js";

const RECORDINGS_LIMIT = 20;

export const WIZARD_CARDS = ["step-server", "step-pair", "step-permissions", "step-test"];
// The error paragraph of each wizard step, for failures that concern whatever is on screen.
const WIZARD_ERRORS = ["onb-server-error", "pair-error", "perm-blocked", "onb-test-error"];

// The page owns no data: it shows what the commands return and asks for the state again after
// every action.
export const page = {
  snapshot: null,
  updateInfo: null,
  wizardStep: 0,
  renderedState: "idle", // the state the overview shows; the pause button acts on it
  dead: false, // the page could not start; listeners stay quiet
};

const stateViews = [];
const listViews = [];

// A view that draws the state (after every refresh) or the list of recordings.
export function onState(render) {
  stateViews.push(render);
}

export function onRecordings(render) {
  listViews.push(render);
}

export async function refreshState() {
  const s = await invoke("get_state");
  page.snapshot = s;
  for (const render of stateViews) render(s);
  return s;
}

export async function refreshRecordings() {
  try {
    const rows = await invoke("list_recordings", { limit: RECORDINGS_LIMIT });
    for (const render of listViews) render(rows);
  } catch (e) {
    setError(visibleErrorId(), e);
  }
}

export async function refreshAll() {
  await refreshState();
  await refreshRecordings();
}

// The error paragraph of the view on screen: a failure written into a hidden view is never seen.
export function visibleErrorId() {
  if (isShown($("view-onboarding"))) return WIZARD_ERRORS[page.wizardStep];
  if (isShown($("view-settings"))) return "settings-error";
  return "main-error";
}

export async function openAddress(address) {
  try {
    await invoke("open_web", { url: address });
  } catch (e) {
    setError(visibleErrorId(), e);
  }
}

// A view that comes on screen opens at its top, whatever the view before it was scrolled to.
export function enterView(heading) {
  window.scrollTo(0, 0);
  focusOn(heading);
}

export function showApp(view) {
  const changed = !isShown($("app")) || !isShown($(view === "settings" ? "view-settings" : "view-main"));
  show($("view-onboarding"), false);
  show($("app"), true);
  show($("view-main"), view === "main");
  show($("view-settings"), view === "settings");
  $("nav-main").classList.toggle("active", view === "main");
  $("nav-settings").classList.toggle("active", view === "settings");
  $("nav-main").setAttribute("aria-current", view === "main" ? "page" : "false");
  $("nav-settings").setAttribute("aria-current", view === "settings" ? "page" : "false");
  if (changed) enterView($(view === "settings" ? "nav-settings" : "nav-main"));
}

// Where the focus goes when nothing nearer is left: the heading of the wizard's step, or the
// tab of the app's view (the place its view took the focus when it came on screen).
function viewPlace() {
  if (isShown($("view-onboarding"))) return $(WIZARD_CARDS[page.wizardStep]).querySelector("h2");
  return $(isShown($("view-settings")) ? "nav-settings" : "nav-main");
}

// Runs a control's work on a click or a key press. When the control had the focus and lost it
// on the way (disabled while the work runs, hidden or drawn anew by the new state), the focus
// lands on the first of the controls `then` gives once the work is done, or the view's place.
export function onPress(button, work, then = () => []) {
  button.addEventListener("click", async (ev) => {
    const had = document.activeElement === button;
    try {
      await work(ev);
    } finally {
      if (had) mendFocus(button, [button, ...then(), viewPlace()]);
    }
  });
}
