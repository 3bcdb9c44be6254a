// Main window: the entry of its modules. Wires the views, listens to the program and starts.
// Every text that comes from the program or the server is set as plain text.
import { invoke, listen, errorText } from "./bridge.js";
import { $, el, setError } from "./dom.js";
import { page, refreshState, refreshRecordings, visibleErrorId, showApp } from "./page.js";
import { wireOverview, renderState } from "./overview.js";
import { wireSettings, renderSettings } from "./settings.js";
import { wireWizard, showWizard, pairingEvent } from "./wizard.js";
import { wireTrial } from "./trial.js";

function wireEvents() {
  listen("recorder-tick", (tick) => {
    if (page.dead || !tick) return;
    if (page.snapshot) page.snapshot.warning = tick.warning || null;
    renderState(tick.state, tick.elapsed_ms, tick.levels);
  });

  listen("recorder-event", async (event) => {
    if (page.dead) return;
    try {
      await refreshState();
    } catch (_) {
      // the view stays as it was
    }
    await refreshRecordings();
    if (event && event.type === "unpaired") setError(visibleErrorId(), "Zařízení bylo odpojeno — spáruj ho znovu.");
  });

  listen("pairing-event", (event) => {
    if (!page.dead && event) pairingEvent(event);
  });

  listen("update-available", (info) => {
    if (page.dead || !info) return;
    page.updateInfo = info;
    renderSettings();
  });
}

// The page could not start: the failure in a card in place of every view.
function showStartFailure(e) {
  page.dead = true;
  const card = el("section", "card");
  const text = el("p", "error startup-failure", `Aplikaci nelze načíst: ${errorText(e)}`);
  text.setAttribute("role", "alert");
  card.appendChild(text);
  const view = el("main", "view");
  view.appendChild(card);
  document.body.replaceChildren(view);
}

async function start() {
  let s;
  try {
    s = await refreshState();
  } catch (e) {
    showStartFailure(e);
    return;
  }
  $("onb-server-url").value = s.server_url || "";
  if (!s.onboarding_done) showWizard(s.paired ? 2 : 0);
  else showApp("main");
  await refreshRecordings();
  try {
    page.updateInfo = (await invoke("check_app_version")) || null;
    renderSettings();
  } catch (_) {
    // no message: the check is only a courtesy
  }
}

wireOverview();
wireSettings();
wireWizard();
wireTrial();
wireEvents();
start();
