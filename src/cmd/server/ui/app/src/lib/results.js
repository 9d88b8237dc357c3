// How result rows are shown: records (JSON objects) as a table whose columns are their keys in the
// order first seen; any other row, or a mix, as one line of JSON per row. Cells are text, always.
function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function cellText(value) {
  if (value === undefined) return '';
  if (typeof value === 'string') return value;
  return JSON.stringify(value);
}

export function shapeResults(rows) {
  if (rows.length > 0 && rows.every(isRecord)) {
    const columns = [];
    const seen = new Set();
    for (const row of rows) {
      for (const key of Object.keys(row)) {
        if (!seen.has(key)) {
          seen.add(key);
          columns.push(key);
        }
      }
    }
    return { kind: 'table', columns, rows: rows.map((row) => columns.map((c) => cellText(row[c]))) };
  }
  return { kind: 'json', lines: rows.map((row) => JSON.stringify(row)) };
}

const numberFormat = new Intl.NumberFormat('en');
export function formatCount(n) {
  return numberFormat.format(n);
}

export function formatElapsed(ms) {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  return `${(ms / 1000).toFixed(2)} s`;
}

// Collects rows of a stream: it keeps at most cap rows for showing and counts all of them.
export class RowCollector {
  constructor(cap) {
    this.cap = cap;
    this.rows = [];
    this.count = 0;
  }

  add(payload) {
    this.count += 1;
    if (this.rows.length < this.cap) this.rows.push(payload);
  }

  get capped() {
    return this.count > this.rows.length;
  }
}
