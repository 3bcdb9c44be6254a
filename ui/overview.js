// The overview: the recorder's state with its controls and meters, and the last recordings.
import { invoke } from "./bridge.js";
import { $, show, putText, setText, setError, lookup, el, canFocus, focusOn, focusedEntry, entryControls } from "./dom.js";
import { fmtElapsed, fmtDate, fmtSize } from "./format.js";
import { setMeter } from "./meter.js";
import { page, onState, onRecordings, refreshState, refreshAll, openAddress, onPress } from "./page.js";
import { showWizard, startPairing } from "./wizard.js";
import { muteOwnPlaybackWhileRecording } from "./trial.js";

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

// The control that takes a state button's place when the new state hides it: a recording's
// controls stand in for "Nahrát teď", and "Nahrát teď" (or pairing) for them.
const TAKES_PLACE_OF = {
  "btn-record": ["btn-pause", "btn-stop", "btn-pair"],
  "btn-pause": ["btn-record", "btn-pair"],
  "btn-stop": ["btn-record", "btn-pair"],
  "btn-pair": ["btn-record"],
};
const replacements = (id) => () => TAKES_PLACE_OF[id].map((other) => $(other));

export function renderState(state, elapsed, levels) {
  page.renderedState = state;
  const live = state === "recording" || state === "paused";
  const s = page.snapshot;
  const paired = !s || !!s.paired;
  const focused = document.activeElement;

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
  else if (s && s.problem) note = "Poslední odeslání selhalo — viz seznam níže.";
  else if (s && s.uploading) note = "Odesílám nahrávku na server…";
  setText("state-note", note);
  setText("state-warning", (s && s.warning) || "");

  setMeter($("meter-mic"), levels ? levels.mic_db : -120);
  setMeter($("meter-system"), levels ? levels.system_db : -120);

  muteOwnPlaybackWhileRecording(live);

  // A recording started or ended elsewhere (the tray, a detected meeting) hides the focused button.
  if (focused && Object.hasOwn(TAKES_PLACE_OF, focused.id) && !canFocus(focused)) {
    const next = replacements(focused.id)().find(canFocus);
    focusOn(next);
  }
}

// A title is cut with an ellipsis when the row is too narrow; only then does its tooltip carry
// the whole title (elsewhere it would cover the row's own hint).
function markCut(list) {
  for (const title of list.querySelectorAll(".rec-title")) {
    const cut = title.scrollWidth > title.clientWidth;
    if (cut) title.title = title.textContent;
    else title.removeAttribute("title");
  }
}

let cutWatch = null;

function renderRecordings(rows) {
  const list = $("recordings");
  const was = focusedEntry(list);
  list.replaceChildren();
  const items = Array.isArray(rows) ? rows : [];
  show($("recordings-empty"), items.length === 0);
  for (const row of items) list.appendChild(recordingEntry(row));
  markCut(list);
  if (!cutWatch && window.ResizeObserver) {
    cutWatch = new ResizeObserver(() => markCut(list));
    cutWatch.observe(list);
  }
  if (was) {
    const next = entryControls(list, was).find(canFocus);
    focusOn(next);
  }
}

function retryButton(row) {
  const retry = el("button", "ghost rec-retry", "Zkusit znovu");
  retry.type = "button";
  retry.dataset.entry = row.id;
  retry.dataset.kind = "retry";
  const list = $("recordings");
  onPress(
    retry,
    async () => {
      retry.disabled = true;
      try {
        await invoke("retry_recording", { recId: row.id });
      } catch (e) {
        setError("main-error", e);
        retry.disabled = false;
      }
      await refreshAll().catch((e) => setError("main-error", e));
    },
    () => entryControls(list, { entry: row.id, kind: "retry" }),
  );
  return retry;
}

function recordingEntry(row) {
  const [mark, stateText] = lookup(REC_STATE, row.state, ["•", String(row.state)]);
  const li = el("li", "rec");
  li.appendChild(el("span", "rec-icon", mark));

  const body = el("div", "rec-body");
  const date = fmtDate(row.started_at_ms);
  body.appendChild(el("div", "rec-title", row.title_hint ? row.title_hint : `Nahrávka z ${date}`));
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
    li.dataset.entry = row.id;
    li.dataset.kind = "row";
    li.addEventListener("click", () => openAddress(row.web_url));
    li.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") openAddress(row.web_url);
    });
  } else if (row.state === "failed" && row.file_path) {
    li.appendChild(retryButton(row));
  }
  return li;
}

// A command of the state card: its error goes to the card, the state is asked for again.
function stateCommand(id, command, refresh) {
  const btn = $(id);
  onPress(
    btn,
    async () => {
      setError("main-error", "");
      const hold = id !== "btn-pause";
      if (hold) btn.disabled = true;
      try {
        await invoke(command());
      } catch (e) {
        setError("main-error", e);
      }
      if (hold) btn.disabled = false;
      await refresh().catch(() => {});
    },
    replacements(id),
  );
}

export function wireOverview() {
  onState((s) => renderState(s.state, s.elapsed_ms, s.levels));
  onRecordings(renderRecordings);
  stateCommand("btn-record", () => "start_recording", refreshAll);
  stateCommand("btn-pause", () => (page.renderedState === "paused" ? "resume_recording" : "pause_recording"), refreshState);
  stateCommand("btn-stop", () => "stop_recording", refreshAll);
  $("btn-pair").addEventListener("click", () => {
    showWizard(1);
    startPairing(page.snapshot ? page.snapshot.server_url : $("onb-server-url").value, "pair-error");
  });
}
