// How durations, dates, sizes and levels read on the pages.

const SILENCE_DB = -119;

export function fmtElapsed(ms) {
  const n = Number(ms);
  const total = Math.max(0, Math.trunc((Number.isFinite(n) ? n : 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const mm = String(m).padStart(2, "0");
  const ss = String(s).padStart(2, "0");
  return h > 0 ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

export function fmtDate(ms) {
  return new Date(ms).toLocaleString("cs-CZ", {
    day: "numeric",
    month: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export function fmtSize(bytes) {
  if (!bytes) return "";
  const mb = bytes / 1048576;
  if (mb >= 1) return `${mb.toFixed(1)} MB`;
  return `${Math.round(bytes / 1024)} kB`;
}

export function fmtDb(db) {
  if (typeof db !== "number" || !Number.isFinite(db) || db <= SILENCE_DB) return "ticho";
  // Halves away from zero; a value that rounds to zero keeps its sign ("-0 dB").
  const r = Math.sign(db) * Math.round(Math.abs(db));
  return `${Object.is(r, -0) ? "-0" : String(r)} dB`;
}
