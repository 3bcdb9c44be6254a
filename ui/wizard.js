// The setup wizard: the server's address, pairing and the system's readiness (its last step,
// the test recording, is trial.js). Settings and the overview open its steps again later.
import { invoke } from "./bridge.js";
import { $, show, isShown, setText, setError, lookup, el, entryControls } from "./dom.js";
import { page, WIZARD_CARDS, refreshState, openAddress, showApp, enterView, onPress } from "./page.js";

const NO_CODE = "••••••••";
const PAIRING_MAX_S = 600;
const COPY_FEEDBACK_MS = 1500;

const PERM_STATE = {
  granted: ["✓", "povoleno"],
  denied: ["✕", "zakázáno"],
  restricted: ["✕", "zakázáno správcem"],
  undetermined: ["•", "zeptáme se"],
  silent: ["⚠", "nic neslyšíme"],
};
const PERM_UNKNOWN = ["?", "neznámé"];

let pairing = null;
let pairingAddress = null; // the address the last pairing attempt was started with
let copyTimer = null;

export function showWizard(step) {
  const wasHidden = !isShown($("view-onboarding"));
  const entered = step !== page.wizardStep || wasHidden;
  page.wizardStep = step;
  show($("app"), false);
  show($("view-onboarding"), true);
  setText("wizard-progress", `Krok ${step + 1} ze 4`);
  WIZARD_CARDS.forEach((id, i) => show($(id), i === step));
  if (step === 1) fitCode(); // measured now that its box is on screen
  if (entered) enterView($(WIZARD_CARDS[step]).querySelector("h2"));
  // The readiness may have changed since the step was last on screen.
  if (step === 2 && entered) refreshPermissions(false);
}

// ---- server and pairing ----------------------------------------------------------------------

export function clearPairing() {
  pairing = null;
  showCode(NO_CODE);
}

// The code is read and typed as one word: in a narrow box (a narrow window, a page zoom or the
// desktop's text scale) it shrinks to the box's width rather than breaking or running over.
// It is measured here: at a page zoom WebKitGTK resolves viewport and container units against
// the unzoomed window, which keeps the code at its full size.
function fitCode() {
  const code = $("pair-code");
  const box = code.parentElement;
  const cs = getComputedStyle(box);
  const room = box.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  if (room <= 0) return; // not on screen: measured when it comes
  // The width grows with the size: the width at the full size follows from the one drawn now.
  const size = parseFloat(getComputedStyle(code).fontSize);
  if (!code.style.fontSize) fullCodeSize = size;
  const natural = (code.getBoundingClientRect().width * fullCodeSize) / size;
  const want = natural <= room ? "" : `${Math.floor((fullCodeSize * room * 0.97) / natural)}px`;
  if (code.style.fontSize !== want) code.style.fontSize = want;
}

let fullCodeSize = 0;
let codeWatch = null;

function showCode(text) {
  setText("pair-code", text);
  fitCode();
  if (!codeWatch && window.ResizeObserver) {
    // A new size changes the box's height: fitted after the observer's round, not inside it.
    codeWatch = new ResizeObserver(() => requestAnimationFrame(fitCode));
    codeWatch.observe($("pair-code").parentElement);
  }
}

export async function startPairing(address, errorId) {
  setError(errorId, "");
  clearPairing();
  pairingAddress = address;
  setText("pair-status", "Zakládám párování…");
  let target = errorId;
  try {
    const ticket = await invoke("pair_start", { serverUrl: address });
    pairing = ticket;
    showCode(ticket.code);
    // The attempt ends after ten minutes whatever the server says.
    const seconds = Math.min(ticket.expires_in || PAIRING_MAX_S, PAIRING_MAX_S);
    const minutes = Math.max(1, Math.round(seconds / 60));
    setText("pair-status", `Zadej kód na párovací stránce a potvrď. Kód platí ${minutes} min.`);
    showWizard(1);
    target = "pair-error";
    await refreshState();
    await openAddress(ticket.verify_url);
    return true;
  } catch (e) {
    setError(target, e);
    setText("pair-status", "");
    return false;
  }
}

async function writeClipboard(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (_) {
    // falls back to a selection copy below
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.className = "offscreen";
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch (_) {
    ok = false;
  }
  area.remove();
  return ok;
}

function wirePairing() {
  $("onb-server-next").addEventListener("click", () => {
    startPairing($("onb-server-url").value, "onb-server-error");
  });
  // Enter in the address goes on, as a form would.
  $("onb-server-url").addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter" || ev.isComposing || ev.repeat) return;
    ev.preventDefault();
    $("onb-server-next").click();
  });

  $("pair-copy").addEventListener("click", async () => {
    if (!pairing) return;
    const btn = $("pair-copy");
    if (await writeClipboard(pairing.code)) {
      btn.textContent = "Zkopírováno";
      clearTimeout(copyTimer);
      copyTimer = setTimeout(() => {
        btn.textContent = "Kopírovat";
      }, COPY_FEEDBACK_MS);
    } else {
      setError("pair-error", "Kód se nepodařilo zkopírovat, přepiš ho ručně.");
    }
  });

  $("pair-open").addEventListener("click", () => {
    if (pairing) openAddress(pairing.verify_url);
  });

  $("pair-restart").addEventListener("click", async () => {
    await invoke("pair_cancel").catch(() => {});
    clearPairing();
    let address = pairingAddress;
    if (address === null) address = page.snapshot ? page.snapshot.server_url : $("onb-server-url").value;
    await startPairing(address, "pair-error");
  });

  $("pair-back").addEventListener("click", async () => {
    await invoke("pair_cancel").catch(() => {});
    clearPairing();
    setError("pair-error", "");
    await refreshState().catch(() => {});
    if (page.snapshot && page.snapshot.onboarding_done) showApp("settings");
    else showWizard(0);
  });
}

// A pairing the browser confirmed, expired or failed.
export async function pairingEvent(event) {
  if (event.status === "approved") {
    pairing = null;
    try {
      await refreshState();
    } catch (_) {
      // decided from the last snapshot
    }
    setText("pair-status", "Spárováno.");
    setError("pair-error", "");
    if (page.snapshot && !page.snapshot.onboarding_done) showWizard(2);
    else showApp("settings");
  } else if (event.status === "expired" || event.status === "error") {
    clearPairing();
    setError("pair-error", event.detail || "Párování se nepovedlo.");
    setText("pair-status", "");
  }
}

// ---- readiness -------------------------------------------------------------------------------

async function refreshPermissions(probe) {
  setText("perm-status", probe ? "Zkouším nahrávání…" : "Zjišťuji stav…");
  try {
    const report = await invoke("permissions_status", { probe: !!probe });
    renderPermissions(report);
    setText("perm-status", "");
  } catch (e) {
    setText("perm-status", "");
    setError("perm-blocked", e);
  }
}

function permissionButton(item, label, kind, work) {
  const btn = el("button", "ghost", label);
  btn.type = "button";
  // The list is drawn anew with every report: the focus finds the same item's control again.
  btn.dataset.entry = item.key;
  btn.dataset.kind = kind;
  onPress(btn, work, () => entryControls($("perm-list"), { entry: item.key, kind }));
  return btn;
}

function permissionEntry(item) {
  const [mark, stateText] = lookup(PERM_STATE, item.state, PERM_UNKNOWN);
  const li = el("li", "perm-item");
  li.appendChild(el("div", "perm-line", `${mark} ${item.label} — ${stateText}`));
  if (item.detail) li.appendChild(el("div", "muted perm-detail", item.detail));

  const row = el("div", "actions");
  const granted = item.state === "granted";
  if (item.can_request && !granted) {
    const label = item.key === "system_audio" ? "Vyzkoušet" : "Povolit";
    row.appendChild(
      permissionButton(item, label, "request", async () => {
        for (const b of row.querySelectorAll("button")) b.disabled = true;
        setText("perm-status", item.key === "system_audio" ? "Přehrávám zkušební tón…" : "Čekám na odpověď…");
        try {
          const next = await invoke("request_permissions", { key: item.key });
          renderPermissions(next);
          setText("perm-status", "");
        } catch (e) {
          setText("perm-status", "");
          setError("perm-blocked", e);
        }
      }),
    );
  }
  if (item.can_open_settings && !granted) {
    row.appendChild(
      permissionButton(item, "Otevřít Nastavení", "settings", async () => {
        try {
          await invoke("open_privacy_settings", { key: item.key });
        } catch (e) {
          setError("perm-blocked", e);
        }
      }),
    );
  }
  if (row.childElementCount > 0) li.appendChild(row);
  return li;
}

function renderPermissions(report) {
  const list = $("perm-list");
  list.replaceChildren();
  const message = report.message || "";
  setText("perm-blocked", message);
  show($("perm-intro"), !message);
  show(list, !message);
  for (const item of report.items || []) list.appendChild(permissionEntry(item));

  let next = report.ready ? "Pokračovat" : "Pokračovat i tak";
  if (page.snapshot && page.snapshot.onboarding_done) next = "Hotovo";
  setText("onb-perm-next", next);
}

function wireReadiness() {
  onPress($("onb-perm-check"), () => refreshPermissions(true));
  $("onb-perm-next").addEventListener("click", () => {
    if (page.snapshot && page.snapshot.onboarding_done) showApp("settings");
    else showWizard(3);
  });
}

export function wireWizard() {
  wirePairing();
  wireReadiness();
}
