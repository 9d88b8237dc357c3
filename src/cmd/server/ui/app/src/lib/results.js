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

// The one state the results panel shows, as { state, alert, text, rows }: nothing run yet, running,
// done, stopped (each with its count and time, and the rows), or the query's error or a failure
// (the message alone: rows of an earlier run never stand under a later error).
//   result: { state, count, elapsedMs, message }
export function describeResult(result) {
  const rows = (n) => `${formatCount(n)} ${n === 1 ? 'row' : 'rows'}`;
  switch (result.state) {
    case 'running':
      return { state: 'running', alert: false, text: `${rows(result.count)} so far…`, rows: true };
    case 'done':
      return { state: 'done', alert: false, text: `${rows(result.count)} in ${formatElapsed(result.elapsedMs)}`, rows: true };
    case 'stopped':
      return { state: 'stopped', alert: false, text: `Stopped after ${rows(result.count)} in ${formatElapsed(result.elapsedMs)}`, rows: true };
    case 'query-error':
    case 'failed':
      return { state: result.state, alert: true, text: result.message, rows: false };
    default:
      return { state: 'idle', alert: false, text: 'Run a query to see its rows here.', rows: false };
  }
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
