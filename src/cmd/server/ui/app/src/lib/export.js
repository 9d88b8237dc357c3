// The shown rows of a query, written out for use elsewhere: as JSON, as a stand-alone HTML report
// with its style sheet (also offered alone, as CSS), or as a TypeScript client that runs the query.
import { shapeResults } from './results.js';

export const EXPORT_FORMATS = [
  { id: 'json', label: 'JSON', language: 'json' },
  { id: 'html', label: 'HTML report', language: 'html' },
  { id: 'css', label: 'Report style sheet', language: 'css' },
  { id: 'typescript', label: 'TypeScript client', language: 'typescript' },
];

export function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

export const REPORT_CSS = `body { font: 14px/1.5 system-ui, sans-serif; margin: 2rem; color: #1c2430; }
pre { background: #f3f5f8; padding: 0.75rem 1rem; border-radius: 6px; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 0.35rem 0.75rem; border-bottom: 1px solid #dde2ea; vertical-align: top; }
th { background: #f3f5f8; font-weight: 600; }
td { font-family: ui-monospace, monospace; white-space: pre-wrap; }
`;

function indent(text, prefix) {
  return text
    .split('\n')
    .map((l) => prefix + l)
    .join('\n');
}

export function exportRows(format, rows, query) {
  switch (format) {
    case 'json':
      return JSON.stringify(rows, null, 2);
    case 'css':
      return REPORT_CSS;
    case 'html': {
      const shape = shapeResults(rows);
      const body =
        shape.kind === 'table'
          ? [
              '<table>',
              `  <thead><tr>${shape.columns.map((c) => `<th>${escapeHTML(c)}</th>`).join('')}</tr></thead>`,
              '  <tbody>',
              ...shape.rows.map((r) => `    <tr>${r.map((c) => `<td>${escapeHTML(c)}</td>`).join('')}</tr>`),
              '  </tbody>',
              '</table>',
            ].join('\n')
          : ['<table>', '  <tbody>', ...shape.lines.map((l) => `    <tr><td>${escapeHTML(l)}</td></tr>`), '  </tbody>', '</table>'].join('\n');
      return [
        '<!DOCTYPE html>',
        '<html lang="en">',
        '<head>',
        '<meta charset="utf-8">',
        '<title>Query result</title>',
        '<style>',
        REPORT_CSS.trimEnd(),
        '</style>',
        '</head>',
        '<body>',
        `<pre>${escapeHTML(query)}</pre>`,
        body,
        '</body>',
        '</html>',
        '',
      ].join('\n');
    }
    case 'typescript':
      return `// Runs the query and hands each row to onRow as it arrives.
const query = ${JSON.stringify(query)};

export async function runQuery(baseURL: string, token: string, onRow: (row: unknown) => void): Promise<void> {
  const response = await fetch(\`\${baseURL}/api/v1/run-ostrel-query\`, {
    method: 'POST',
    headers: { Authorization: \`Bearer \${token}\`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ query }),
  });
  if (!response.ok || !response.body) throw new Error(\`\${response.status} \${await response.text()}\`);
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let pending = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    pending += value;
    let nl: number;
    while ((nl = pending.indexOf('\\n')) !== -1) {
      const line = JSON.parse(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
      if (line.type === 'error') throw new Error(line.payload.error);
      onRow(line.payload);
    }
  }
}
`;
    default:
      throw new Error(`unknown export format: ${format}`);
  }
}

export { indent };
