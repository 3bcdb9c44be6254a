// The wizard's last step: ten seconds recorded for trial, played back, never sent; and the end
// of setup.
import { invoke } from "./bridge.js";
import { $, show, setText, setError } from "./dom.js";
import { fmtSize, fmtElapsed, fmtDb } from "./format.js";
import { page, refreshAll, showApp, onPress } from "./page.js";

const TEST_SECONDS = 10;

function isLive() {
  return page.renderedState === "recording" || page.renderedState === "paused";
}

// The capture of the system audio would record the playback into the meeting.
export function muteOwnPlaybackWhileRecording(live) {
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

async function runTest() {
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
    const s = page.snapshot;
    const live = (s && (s.state === "recording" || s.state === "paused")) || isLive();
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
}

// Setup is finished: the overview comes whatever the refresh says, and it comes first, so that
// a failed refresh lands in the overview's error line and not in the hidden wizard.
async function finish() {
  setError("onb-test-error", "");
  try {
    await invoke("finish_onboarding");
  } catch (e) {
    setError("onb-test-error", e);
    return;
  }
  showApp("main");
  try {
    await refreshAll();
  } catch (e) {
    setError("main-error", e);
  }
}

export function wireTrial() {
  onPress($("onb-test-run"), runTest);
  onPress($("onb-finish"), finish);
}
