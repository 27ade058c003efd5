// Texts of numbers: durations, sizes, exposure values.

export function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const two = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}

export function bytes(n) {
  if (!Number.isFinite(n)) return '?';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) {
    n /= 1000;
    i++;
  }
  return `${n >= 100 || i === 0 ? Math.round(n) : n.toFixed(1)} ${units[i]}`;
}

export function roughDuration(seconds) {
  if (!Number.isFinite(seconds)) return '?';
  if (seconds < 60) return `${Math.floor(seconds)} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

export function shutter(seconds) {
  if (!seconds) return 'Auto';
  if (seconds >= 0.3) return `${+seconds.toFixed(1)} s`;
  return `1/${Math.round(1 / seconds)} s`;
}

export function ev(value) {
  const sixths = Math.round(value * 6);
  if (sixths === 0) return '0 EV';
  const sign = sixths > 0 ? '+' : '\u2212';
  const whole = Math.floor(Math.abs(sixths) / 6);
  const rest = Math.abs(sixths) % 6;
  const fractions = ['', '1/6', '1/3', '1/2', '2/3', '5/6'];
  const text = whole && rest ? `${whole} ${fractions[rest]}` : whole ? String(whole) : fractions[rest];
  return `${sign}${text} EV`;
}

// "YYYY:MM:DD HH:MM:SS+HH:MM" as the camera writes it, shortened for a card.
export function cameraDate(text) {
  const m = /^(\d{4}):(\d{2}):(\d{2}) (\d{2}):(\d{2})/.exec(text ?? '');
  return m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}` : '';
}
