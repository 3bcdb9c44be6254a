// The level meters of the overview: 60 dB of range, hot above -6 dB. The fill jumps to each
// level without a glide (style.css says why).

const METER_RANGE_DB = 60;
const METER_HOT_DB = -6;

export function setMeter(meter, db) {
  const value = typeof db === "number" && !Number.isNaN(db) ? db : -120;
  const fill = Math.min(100, Math.max(0, ((value + METER_RANGE_DB) / METER_RANGE_DB) * 100));
  const width = `${fill}%`;
  if (meter.style.width !== width) meter.style.width = width;
  meter.classList.toggle("silent", fill <= 1);
  meter.classList.toggle("hot", value > METER_HOT_DB);
}
