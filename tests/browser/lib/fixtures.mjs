// Values in the shapes the program's commands answer with.

export function snapshot(over = {}) {
  return {
    state: "idle",
    rec_id: null,
    elapsed_ms: 0,
    levels: { mic_db: -120.0, system_db: -120.0 },
    paired: true,
    account: { email: "jana@example.cz", name: "Jana Nováková" },
    server_url: "https://kelvarin.example.cz",
    auto_mode: "auto",
    autostart: true,
    onboarding_done: true,
    uploading: false,
    problem: false,
    warning: null,
    app_version: "0.1.2",
    dev_build: false,
    ...over,
  };
}

let counter = 0;
export function row(over = {}) {
  counter++;
  return {
    id: `0b5e7c1a-4f3d-4a8e-9c2b-${String(counter).padStart(12, "0")}`,
    started_at_ms: Date.UTC(2026, 11, 16, 8, 5, 0),
    duration_ms: 65000,
    title_hint: "Porada týmu",
    file_path: "/home/u/.local/share/cz.kelvarin.Recorder/recordings/x.ogg",
    file_size: 2097152,
    state: "queued",
    server_id: null,
    web_url: null,
    upload_attempts: 0,
    next_attempt_at: 0,
    last_error: null,
    uploaded_at: null,
    published_at: null,
    created_at: 1797408300,
    ...over,
  };
}

export function item(over = {}) {
  return {
    key: "microphone",
    label: "Mikrofon",
    state: "granted",
    detail: null,
    can_request: false,
    can_open_settings: false,
    optional: false,
    ...over,
  };
}

export function report(over = {}) {
  return {
    os_supported: true,
    os_version: "PulseAudio 16.1, X11",
    items: [
      item({ detail: "Nahrává se z „Vestavěný mikrofon“ — Linux na nahrávání zvuku nepotřebuje žádné oprávnění." }),
      item({ key: "system_audio", label: "Zvuk systému (ostatní účastníci)", optional: true }),
    ],
    message: null,
    ready: true,
    mic_peak_db: -120.0,
    sys_peak_db: -120.0,
    ...over,
  };
}

export function ticket(over = {}) {
  return { code: "K7QX-2M9P", verify_url: "https://kelvarin.example.cz/pair", expires_in: 600, ...over };
}

// A short valid WAV file (silence) as a data: address, so that the player has something real.
export function wavDataUrl() {
  const samples = 800;
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(36 + samples * 2, 4);
  buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(8000, 24);
  buf.writeUInt32LE(16000, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36);
  buf.writeUInt32LE(samples * 2, 40);
  return `data:audio/wav;base64,${buf.toString("base64")}`;
}

export function testResult(over = {}) {
  return {
    file_path: "/home/u/.local/share/cz.kelvarin.Recorder/test/zkouska.wav",
    file_size: 1636,
    duration_ms: 10000,
    audio_url: wavDataUrl(),
    mic_peak_db: -18.0,
    system_peak_db: -24.0,
    warning: null,
    ...over,
  };
}

// The commands the main page calls on its own at start, answered for a finished setup.
export function mainHandlers(state = {}, over = {}) {
  return {
    get_state: () => snapshot(state),
    list_recordings: () => [],
    check_app_version: () => null,
    permissions_status: () => report(),
    ...over,
  };
}
