// The health document as the dashboard shows it.
export const STATUS_WORDS = { pass: 'pass', warn: 'warn', fail: 'fail' };

function statusOf(word) {
  return Object.hasOwn(STATUS_WORDS, word) ? word : 'fail';
}

const UNITS_BYTES = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function formatValue(value, unit) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return String(value ?? '');
  switch (unit) {
    case 'bytes': {
      let v = value;
      let i = 0;
      while (Math.abs(v) >= 1024 && i < UNITS_BYTES.length - 1) {
        v /= 1024;
        i += 1;
      }
      return i === 0 ? `${Math.round(v)} bytes` : `${v.toFixed(v < 10 ? 2 : 1)} ${UNITS_BYTES[i]}`;
    }
    case 'seconds':
      if (value < 1) return `${(value * 1000).toFixed(value < 0.01 ? 3 : 1)} ms`;
      if (value < 120) return `${value.toFixed(1)} s`;
      if (value < 7200) return `${Math.floor(value / 60)} min ${Math.floor(value % 60)} s`;
      return `${Math.floor(value / 3600)} h ${Math.floor((value % 3600) / 60)} min`;
    case 'cores':
      return `${Number.isInteger(value) ? value : value.toFixed(2)} ${value === 1 ? 'core' : 'cores'}`;
    default:
      return Number.isInteger(value) ? new Intl.NumberFormat('en').format(value) : String(value);
  }
}

// { status, mode, checks: [{ name, group, status, value, unit, text }] } of a document, which may
// be partial or odd: a missing part shows as missing rather than failing the view.
export function readHealth(doc) {
  const checks = [];
  const source = doc && typeof doc.checks === 'object' && doc.checks !== null ? doc.checks : {};
  let mode = null;
  for (const [name, list] of Object.entries(source)) {
    const check = Array.isArray(list) ? list[0] : list;
    if (!check || typeof check !== 'object') continue;
    const unit = typeof check.observedUnit === 'string' ? check.observedUnit : '';
    const value = check.observedValue;
    if (name === 'store:operationMode') mode = { value: String(value), status: statusOf(check.status) };
    const colon = name.indexOf(':');
    checks.push({
      name,
      group: colon > 0 ? name.slice(0, colon) : '',
      label: colon > 0 ? name.slice(colon + 1) : name,
      status: statusOf(check.status),
      value,
      unit,
      text: typeof value === 'number' ? formatValue(value, unit) : String(value),
    });
  }
  return { status: statusOf(doc?.status), mode, checks };
}
