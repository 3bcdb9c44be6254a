// Main window: setup wizard, overview and settings.
// The page owns no data: it shows what the commands return and asks for the state again after
// every action. Every text that comes from the program or the server is set as plain text.
(() => {
  "use strict";

  // ---- bridge ------------------------------------------------------------------------------

  const bridge = window.__KELVARIN__;

  function invoke(name, args) {
    if (!bridge) return Promise.reject("Chybí spojení s aplikací.");
    try {
      return Promise.resolve(bridge.invoke(name, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function listen(event, handler) {
    if (bridge) bridge.listen(event, handler);
  }

  // ---- texts and tables --------------------------------------------------------------------

  const NO_CODE = "••••••••";
  const PAIRING_MAX_S = 600;
  const COPY_FEEDBACK_MS = 1500;
  const RECORDINGS_LIMIT = 20;
  const TEST_SECONDS = 10;
  const METER_RANGE_DB = 60;
  const METER_HOT_DB = -6;
  const SILENCE_DB = -119;

  const STATE_TEXT = {
    idle: "Připraveno",
    recording: "Nahrávám",
    paused: "Pozastaveno",
    encoding: "Zpracovávám nahrávku…",
  };

  const REC_STATE = {
    recording: ["⏺", "nahrává se"],
    encoding: ["⏺", "zpracovávám"],
    queued: ["⬆", "čeká na odeslání"],
    uploading: ["⬆", "nahrává se na server"],
    uploaded: ["✓", "nahráno, zpracovává se"],
    published: ["✓✓", "zpracováno"],
    failed: ["⚠", "chyba"],
    deleted: ["🗑", "smazáno v Kelvarin"],
  };

  const PERM_STATE = {
    granted: ["✓", "povoleno"],
    denied: ["✕", "zakázáno"],
    restricted: ["✕", "zakázáno správcem"],
    undetermined: ["•", "zeptáme se"],
    silent: ["⚠", "nic neslyšíme"],
  };
  const PERM_UNKNOWN = ["?", "neznámé"];

  const WIZARD_CARDS = ["step-server", "step-pair", "step-permissions", "step-test"];
  // The error paragraph of each wizard step, for failures that concern whatever is on screen.
  const WIZARD_ERRORS = ["onb-server-error", "pair-error", "perm-blocked", "onb-test-error"];

  // ---- page state --------------------------------------------------------------------------

  let snapshot = null;
  let updateInfo = null;
  let pairing = null;
  let pairingAddress = null; // the address the last pairing attempt was started with
  let wizardStep = 0;
  let renderedState = "idle"; // the state the overview shows; the pause button acts on it
  let dead = false; // the page could not start; listeners stay quiet
  let copyTimer = null;

  // ---- small helpers -----------------------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  function show(el, visible) {
    el.classList.toggle("hidden", !visible);
  }

  function isShown(el) {
    return !el.classList.contains("hidden");
  }

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  function setError(id, message) {
    const node = $(id);
    node.textContent = message === undefined || message === null || message === "" ? "" : errorText(message);
    if (node.textContent) reveal(node);
  }

  // Brings an element into the window, below the sticky header: an error paragraph may sit far
  // below the control that failed. Its alert role has the reader announce it.
  function reveal(node) {
    const rect = node.getBoundingClientRect();
    if (rect.width === 0 && rect.height === 0) return; // not on screen at all
    const header = document.querySelector("#app header");
    const top = header && isShown($("app")) ? header.getBoundingClientRect().bottom : 0;
    const margin = 8;
    if (rect.top < top + margin) window.scrollBy(0, rect.top - top - margin);
    else if (rect.bottom > window.innerHeight - margin) {
      window.scrollBy(0, Math.min(rect.bottom - window.innerHeight + margin, rect.top - top - margin));
    }
  }

  // A step or view that comes on screen takes the focus: the control that had it may be gone
  // with the old one, and the reader announces where the user is now.
  function focusOn(node) {
    if (node && document.activeElement !== node) node.focus({ preventScroll: true });
  }

  // A text written again unchanged would still be laid out and painted anew; the ticks of a
  // recording rewrite most of them twice a second.
  function putText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function setText(id, text) {
    putText($(id), text);
  }

  // Own keys only: a state named like an Object method must fall back like any unknown one.
  function lookup(table, key, fallback) {
    return typeof key === "string" && Object.hasOwn(table, key) ? table[key] : fallback;
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // ---- formats -----------------------------------------------------------------------------

  function fmtElapsed(ms) {
    const n = Number(ms);
    const total = Math.max(0, Math.trunc((Number.isFinite(n) ? n : 0) / 1000));
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    const mm = String(m).padStart(2, "0");
    const ss = String(s).padStart(2, "0");
    return h > 0 ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
  }

  function fmtDate(ms) {
    return new Date(ms).toLocaleString("cs-CZ", {
      day: "numeric",
      month: "numeric",
      hour: "2-digit",
      minute: "2-digit",
    });
  }

  function fmtSize(bytes) {
    if (!bytes) return "";
    const mb = bytes / 1048576;
    if (mb >= 1) return `${mb.toFixed(1)} MB`;
    return `${Math.round(bytes / 1024)} kB`;
  }

  function fmtDb(db) {
    if (typeof db !== "number" || !Number.isFinite(db) || db <= SILENCE_DB) return "ticho";
    // Halves away from zero; a value that rounds to zero keeps its sign ("-0 dB").
    const r = Math.sign(db) * Math.round(Math.abs(db));
    return `${Object.is(r, -0) ? "-0" : String(r)} dB`;
  }

  function setMeter(meter, db) {
    const value = typeof db === "number" && !Number.isNaN(db) ? db : -120;
    const fill = Math.min(100, Math.max(0, ((value + METER_RANGE_DB) / METER_RANGE_DB) * 100));
    const width = `${fill}%`;
    if (meter.style.width !== width) meter.style.width = width;
    meter.classList.toggle("silent", fill <= 1);
    meter.classList.toggle("hot", value > METER_HOT_DB);
  }

  // ---- refreshing --------------------------------------------------------------------------

  async function refreshState() {
    const s = await invoke("get_state");
    snapshot = s;
    renderState(s.state, s.elapsed_ms, s.levels);
    renderSettings();
    return s;
  }

  async function refreshRecordings() {
    try {
      const rows = await invoke("list_recordings", { limit: RECORDINGS_LIMIT });
      renderRecordings(rows);
    } catch (e) {
      setError(visibleErrorId(), e);
    }
  }

  async function refreshAll() {
    await refreshState();
    await refreshRecordings();
  }

  // The error paragraph of the view on screen: a failure written into a hidden view is never seen.
  function visibleErrorId() {
    if (isShown($("view-onboarding"))) return WIZARD_ERRORS[wizardStep];
    if (isShown($("view-settings"))) return "settings-error";
    return "main-error";
  }

  async function openAddress(address) {
    try {
      await invoke("open_web", { url: address });
    } catch (e) {
      setError(visibleErrorId(), e);
    }
  }

  // ---- navigation --------------------------------------------------------------------------

  function showApp(view) {
    const changed = !isShown($("app")) || !isShown($(view === "settings" ? "view-settings" : "view-main"));
    show($("view-onboarding"), false);
    show($("app"), true);
    show($("view-main"), view === "main");
    show($("view-settings"), view === "settings");
    $("nav-main").classList.toggle("active", view === "main");
    $("nav-settings").classList.toggle("active", view === "settings");
    $("nav-main").setAttribute("aria-current", view === "main" ? "page" : "false");
    $("nav-settings").setAttribute("aria-current", view === "settings" ? "page" : "false");
    if (changed) focusOn($(view === "settings" ? "nav-settings" : "nav-main"));
  }

  function showWizard(step) {
    const wasHidden = !isShown($("view-onboarding"));
    const entered = step !== wizardStep || wasHidden;
    wizardStep = step;
    show($("app"), false);
    show($("view-onboarding"), true);
    setText("wizard-progress", `Krok ${step + 1} ze 4`);
    WIZARD_CARDS.forEach((id, i) => show($(id), i === step));
    if (entered) focusOn($(WIZARD_CARDS[step]).querySelector("h2"));
    // The readiness may have changed since the step was last on screen.
    if (step === 2 && entered) refreshPermissions(false);
  }

  // ---- overview ----------------------------------------------------------------------------

  function renderState(state, elapsed, levels) {
    renderedState = state;
    const live = state === "recording" || state === "paused";
    const paired = !snapshot || !!snapshot.paired;

    // A live recording is always shown with its controls, also on a device that is not paired
    // (the server may reject the token in the middle of a meeting).
    const label = $("state-label");
    putText(label, !paired && !live ? "Nespárováno" : lookup(STATE_TEXT, state, STATE_TEXT.idle));
    label.classList.toggle("recording", state === "recording");

    const elapsedEl = $("state-elapsed");
    show(elapsedEl, live);
    putText(elapsedEl, fmtElapsed(elapsed));

    show($("btn-pair"), !paired);
    show($("btn-record"), paired && !live);
    show($("btn-pause"), live);
    show($("btn-stop"), live);
    setText("btn-pause", state === "paused" ? "Pokračovat" : "Pauza");

    let note = "";
    if (!paired) note = "Připoj aplikaci ke svému účtu, teprve pak lze nahrávat.";
    else if (snapshot && snapshot.problem) note = "Poslední odeslání selhalo — viz seznam níže.";
    else if (snapshot && snapshot.uploading) note = "Odesílám nahrávku na server…";
    setText("state-note", note);
    setText("state-warning", (snapshot && snapshot.warning) || "");

    setMeter($("meter-mic"), levels ? levels.mic_db : -120);
    setMeter($("meter-system"), levels ? levels.system_db : -120);

    muteOwnPlaybackWhileRecording(live);
  }

  function renderRecordings(rows) {
    const list = $("recordings");
    list.replaceChildren();
    const items = Array.isArray(rows) ? rows : [];
    show($("recordings-empty"), items.length === 0);
    for (const row of items) list.appendChild(recordingEntry(row));
  }

  function recordingEntry(row) {
    const [mark, stateText] = lookup(REC_STATE, row.state, ["•", String(row.state)]);
    const li = el("li", "rec");
    li.appendChild(el("span", "rec-icon", mark));

    const body = el("div", "rec-body");
    const date = fmtDate(row.started_at_ms);
    const title = el("div", "rec-title", row.title_hint ? row.title_hint : `Nahrávka z ${date}`);
    // The line ends in an ellipsis when the title is long; the whole title is in its tooltip.
    title.title = title.textContent;
    body.appendChild(title);
    const meta = [date, stateText];
    if (row.duration_ms) meta.push(fmtElapsed(row.duration_ms));
    if (row.file_size) meta.push(fmtSize(row.file_size));
    body.appendChild(el("div", "rec-meta", meta.join(" · ")));
    if (row.last_error) body.appendChild(el("div", "rec-meta rec-error", row.last_error));
    li.appendChild(body);

    if (row.state === "published" && row.web_url) {
      li.classList.add("clickable");
      li.title = "Otevřít zápis v Kelvarin";
      li.tabIndex = 0;
      li.addEventListener("click", () => openAddress(row.web_url));
      li.addEventListener("keydown", (ev) => {
        if (ev.key === "Enter") openAddress(row.web_url);
      });
    } else if (row.state === "failed" && row.file_path) {
      const retry = el("button", "ghost rec-retry", "Zkusit znovu");
      retry.type = "button";
      retry.addEventListener("click", async () => {
        retry.disabled = true;
        try {
          await invoke("retry_recording", { recId: row.id });
        } catch (e) {
          setError("main-error", e);
          retry.disabled = false;
        }
        await refreshAll().catch((e) => setError("main-error", e));
      });
      li.appendChild(retry);
    }
    return li;
  }

  $("btn-record").addEventListener("click", async () => {
    const btn = $("btn-record");
    setError("main-error", "");
    btn.disabled = true;
    try {
      await invoke("start_recording");
    } catch (e) {
      setError("main-error", e);
    }
    btn.disabled = false;
    await refreshAll().catch(() => {});
  });

  $("btn-pause").addEventListener("click", async () => {
    setError("main-error", "");
    try {
      await invoke(renderedState === "paused" ? "resume_recording" : "pause_recording");
    } catch (e) {
      setError("main-error", e);
    }
    await refreshState().catch(() => {});
  });

  $("btn-stop").addEventListener("click", async () => {
    const btn = $("btn-stop");
    setError("main-error", "");
    btn.disabled = true;
    try {
      await invoke("stop_recording");
    } catch (e) {
      setError("main-error", e);
    }
    btn.disabled = false;
    await refreshAll().catch(() => {});
  });

  $("btn-pair").addEventListener("click", () => {
    showWizard(1);
    startPairing(snapshot ? snapshot.server_url : $("onb-server-url").value, "pair-error");
  });

  // ---- settings ----------------------------------------------------------------------------

  function renderSettings() {
    if (!snapshot) return;
    const s = snapshot;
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

    const badge = $("update-badge");
    show(badge, !!updateInfo);
    badge.textContent = updateInfo ? `nová verze ${updateInfo.version}` : "";
    show($("btn-download"), !!(updateInfo && updateInfo.url));
  }

  $("nav-main").addEventListener("click", () => showApp("main"));
  $("nav-settings").addEventListener("click", () => showApp("settings"));

  $("btn-unpair").addEventListener("click", async () => {
    setError("settings-error", "");
    try {
      await invoke("unpair");
    } catch (e) {
      setError("settings-error", e);
    }
    clearPairing();
    await refreshAll().catch(() => {});
  });

  $("btn-repair").addEventListener("click", () => {
    const address = $("server-url").value;
    showWizard(1);
    startPairing(address, "pair-error");
  });

  for (const radio of document.querySelectorAll('input[name="auto-mode"]')) {
    radio.addEventListener("change", async () => {
      if (!radio.checked) return;
      setError("settings-error", "");
      try {
        await invoke("set_auto_mode", { mode: radio.value });
      } catch (e) {
        setError("settings-error", e);
      }
      await refreshState().catch(() => {});
    });
  }

  $("autostart").addEventListener("change", async () => {
    setError("settings-error", "");
    try {
      await invoke("set_autostart", { enabled: $("autostart").checked });
    } catch (e) {
      setError("settings-error", e);
    }
    await refreshState().catch(() => {});
  });

  $("btn-logs").addEventListener("click", async () => {
    setError("settings-error", "");
    try {
      await invoke("open_logs");
    } catch (e) {
      setError("settings-error", e);
    }
  });

  $("btn-web").addEventListener("click", () => {
    if (snapshot) openAddress(snapshot.server_url);
  });

  $("btn-download").addEventListener("click", () => {
    if (updateInfo && updateInfo.url) openAddress(updateInfo.url);
  });

  $("btn-permissions").addEventListener("click", () => showWizard(2));

  // ---- wizard: server and pairing ----------------------------------------------------------

  function clearPairing() {
    pairing = null;
    setText("pair-code", NO_CODE);
  }

  async function startPairing(address, errorId) {
    setError(errorId, "");
    clearPairing();
    pairingAddress = address;
    setText("pair-status", "Zakládám párování…");
    let target = errorId;
    try {
      const ticket = await invoke("pair_start", { serverUrl: address });
      pairing = ticket;
      setText("pair-code", ticket.code);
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

  $("onb-server-next").addEventListener("click", () => {
    startPairing($("onb-server-url").value, "onb-server-error");
  });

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
    if (address === null) address = snapshot ? snapshot.server_url : $("onb-server-url").value;
    await startPairing(address, "pair-error");
  });

  $("pair-back").addEventListener("click", async () => {
    await invoke("pair_cancel").catch(() => {});
    clearPairing();
    setError("pair-error", "");
    await refreshState().catch(() => {});
    if (snapshot && snapshot.onboarding_done) showApp("settings");
    else showWizard(0);
  });

  // ---- wizard: readiness -------------------------------------------------------------------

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

  function renderPermissions(report) {
    const list = $("perm-list");
    list.replaceChildren();
    const message = report.message || "";
    setText("perm-blocked", message);
    show($("perm-intro"), !message);
    show(list, !message);

    for (const item of report.items || []) {
      const [mark, stateText] = lookup(PERM_STATE, item.state, PERM_UNKNOWN);
      const li = el("li", "perm-item");
      li.appendChild(el("div", "perm-line", `${mark} ${item.label} — ${stateText}`));
      if (item.detail) li.appendChild(el("div", "muted perm-detail", item.detail));

      const row = el("div", "actions");
      const granted = item.state === "granted";
      if (item.can_request && !granted) {
        const label = item.key === "system_audio" ? "Vyzkoušet" : "Povolit";
        const btn = el("button", "ghost", label);
        btn.type = "button";
        btn.addEventListener("click", async () => {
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
        });
        row.appendChild(btn);
      }
      if (item.can_open_settings && !granted) {
        const btn = el("button", "ghost", "Otevřít Nastavení");
        btn.type = "button";
        btn.addEventListener("click", async () => {
          try {
            await invoke("open_privacy_settings", { key: item.key });
          } catch (e) {
            setError("perm-blocked", e);
          }
        });
        row.appendChild(btn);
      }
      if (row.childElementCount > 0) li.appendChild(row);
      list.appendChild(li);
    }

    let next = report.ready ? "Pokračovat" : "Pokračovat i tak";
    if (snapshot && snapshot.onboarding_done) next = "Hotovo";
    setText("onb-perm-next", next);
  }

  $("onb-perm-check").addEventListener("click", () => refreshPermissions(true));

  $("onb-perm-next").addEventListener("click", () => {
    if (snapshot && snapshot.onboarding_done) showApp("settings");
    else showWizard(3);
  });

  // ---- wizard: test recording --------------------------------------------------------------

  function isLive() {
    return renderedState === "recording" || renderedState === "paused";
  }

  // The capture of the system audio would record the playback into the meeting.
  function muteOwnPlaybackWhileRecording(live) {
    const audio = $("onb-test-audio");
    if (live) {
      if (!audio.paused) audio.pause();
      audio.controls = false;
      audio.title = "Během nahrávání nelze přehrávat — zvuk by se nahrál do schůzky.";
    } else {
      audio.controls = true;
      audio.title = "";
    }
  }

  $("onb-test-run").addEventListener("click", async () => {
    const btn = $("onb-test-run");
    const audio = $("onb-test-audio");
    btn.disabled = true;
    setError("onb-test-error", "");
    setText("onb-test-warning", "");
    show(audio, false);
    audio.pause();
    audio.removeAttribute("src");
    audio.load();
    setText("onb-test-status", `Nahrávám ${TEST_SECONDS} s…`);
    try {
      const r = await invoke("test_recording", { seconds: TEST_SECONDS });
      setText(
        "onb-test-status",
        `Hotovo: ${fmtSize(r.file_size)}, ${fmtElapsed(r.duration_ms)}. ` +
          `Mikrofon ${fmtDb(r.mic_peak_db)}, zvuk systému ${fmtDb(r.system_peak_db)} — přehraj si ji.`,
      );
      setText("onb-test-warning", r.warning || "");
      audio.src = r.audio_url;
      show(audio, true);
      const live = (snapshot && (snapshot.state === "recording" || snapshot.state === "paused")) || isLive();
      muteOwnPlaybackWhileRecording(live);
      if (!live) {
        const playing = audio.play();
        if (playing && playing.catch) playing.catch(() => {});
      }
    } catch (e) {
      setText("onb-test-status", "");
      setError("onb-test-error", e);
    }
    btn.disabled = false;
  });

  $("onb-finish").addEventListener("click", async () => {
    setError("onb-test-error", "");
    try {
      await invoke("finish_onboarding");
    } catch (e) {
      setError("onb-test-error", e);
      return;
    }
    // Setup is finished: the overview comes whatever the refresh says, and it comes first, so
    // that a failed refresh lands in the overview's error line and not in the hidden wizard.
    showApp("main");
    try {
      await refreshAll();
    } catch (e) {
      setError("main-error", e);
    }
  });

  // ---- events ------------------------------------------------------------------------------

  listen("recorder-tick", (tick) => {
    if (dead || !tick) return;
    if (snapshot) snapshot.warning = tick.warning || null;
    renderState(tick.state, tick.elapsed_ms, tick.levels);
  });

  listen("recorder-event", async (event) => {
    if (dead) return;
    try {
      await refreshState();
    } catch (_) {
      // the view stays as it was
    }
    await refreshRecordings();
    if (event && event.type === "unpaired") setError(visibleErrorId(), "Zařízení bylo odpojeno — spáruj ho znovu.");
  });

  listen("pairing-event", async (event) => {
    if (dead || !event) return;
    if (event.status === "approved") {
      pairing = null;
      try {
        await refreshState();
      } catch (_) {
        // decided from the last snapshot
      }
      setText("pair-status", "Spárováno.");
      setError("pair-error", "");
      if (snapshot && !snapshot.onboarding_done) showWizard(2);
      else showApp("settings");
    } else if (event.status === "expired" || event.status === "error") {
      clearPairing();
      setError("pair-error", event.detail || "Párování se nepovedlo.");
      setText("pair-status", "");
    }
  });

  listen("update-available", (info) => {
    if (dead || !info) return;
    updateInfo = info;
    renderSettings();
  });

  // ---- start -------------------------------------------------------------------------------

  async function start() {
    let s;
    try {
      s = await refreshState();
    } catch (e) {
      dead = true;
      const card = el("section", "card");
      const text = el("p", "error startup-failure", `Aplikaci nelze načíst: ${errorText(e)}`);
      text.setAttribute("role", "alert");
      card.appendChild(text);
      const view = el("main", "view");
      view.appendChild(card);
      document.body.replaceChildren(view);
      return;
    }
    $("onb-server-url").value = s.server_url || "";
    if (!s.onboarding_done) showWizard(s.paired ? 2 : 0);
    else showApp("main");
    await refreshRecordings();
    try {
      updateInfo = (await invoke("check_app_version")) || null;
      renderSettings();
    } catch (_) {
      // no message: the check is only a courtesy
    }
  }

  start();
})();
