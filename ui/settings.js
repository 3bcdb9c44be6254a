// The settings: the account, the server's address, automatic recording, the system, readiness
// and the version.
import { invoke } from "./bridge.js";
import { $, show, setText, setError } from "./dom.js";
import { page, onState, refreshState, refreshAll, openAddress, showApp, onPress } from "./page.js";
import { showWizard, startPairing, clearPairing } from "./wizard.js";

export function renderSettings() {
  const s = page.snapshot;
  if (!s) return;
  let account = s.paired ? "Spárováno" : "Nespárováno";
  if (s.account) account = (s.account.name ? `${s.account.name} — ` : "") + s.account.email;
  setText("account-line", account);
  $("btn-unpair").disabled = !s.paired;

  // An address being typed is kept until the field is left.
  const field = $("server-url");
  if (document.activeElement !== field) field.value = s.server_url || "";

  for (const radio of document.querySelectorAll('input[name="auto-mode"]')) {
    radio.checked = radio.value === s.auto_mode;
  }
  $("autostart").checked = !!s.autostart;
  setText("app-version", s.app_version);

  const info = page.updateInfo;
  const badge = $("update-badge");
  show(badge, !!info);
  badge.textContent = info ? `nová verze ${info.version}` : "";
  show($("btn-download"), !!(info && info.url));
}

// A change of a setting: its error goes to the settings' error line, the state is asked for again.
async function change(command, args) {
  setError("settings-error", "");
  try {
    await invoke(command, args);
  } catch (e) {
    setError("settings-error", e);
  }
  await refreshState().catch(() => {});
}

export function wireSettings() {
  onState(renderSettings);
  $("nav-main").addEventListener("click", () => showApp("main"));
  $("nav-settings").addEventListener("click", () => showApp("settings"));

  // An unpaired device has nothing to disconnect: the focus goes on to pairing again.
  onPress(
    $("btn-unpair"),
    async () => {
      setError("settings-error", "");
      try {
        await invoke("unpair");
      } catch (e) {
        setError("settings-error", e);
      }
      clearPairing();
      await refreshAll().catch(() => {});
    },
    () => [$("btn-repair")],
  );

  $("btn-repair").addEventListener("click", () => {
    const address = $("server-url").value;
    showWizard(1);
    startPairing(address, "pair-error");
  });

  for (const radio of document.querySelectorAll('input[name="auto-mode"]')) {
    radio.addEventListener("change", () => {
      if (radio.checked) change("set_auto_mode", { mode: radio.value });
    });
  }
  $("autostart").addEventListener("change", () => change("set_autostart", { enabled: $("autostart").checked }));

  $("btn-logs").addEventListener("click", async () => {
    setError("settings-error", "");
    try {
      await invoke("open_logs");
    } catch (e) {
      setError("settings-error", e);
    }
  });
  $("btn-web").addEventListener("click", () => {
    if (page.snapshot) openAddress(page.snapshot.server_url);
  });
  $("btn-download").addEventListener("click", () => {
    if (page.updateInfo && page.updateInfo.url) openAddress(page.updateInfo.url);
  });
  $("btn-permissions").addEventListener("click", () => showWizard(2));
}
