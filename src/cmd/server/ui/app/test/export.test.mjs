import { test } from 'node:test';
import assert from 'node:assert/strict';
import { exportRows } from '../src/lib/export.js';

test('the HTML report escapes what the rows hold', () => {
  const rows = [{ '<b>': '<img src=x onerror=alert(1)>', n: 1 }];
  const page = exportRows('html', rows, 'FROM e IN events WHERE e.data.x == "<script>" PROJECT INTO e');
  assert.ok(!page.includes('<img'), page);
  assert.ok(!page.includes('<script>'), page);
  assert.ok(page.includes('<th>&lt;b&gt;</th><th>n</th>'));
  assert.ok(page.includes('<td>&lt;img src=x onerror=alert(1)&gt;</td><td>1</td>'));
  const list = exportRows('html', ['<i>x</i>'], 'q');
  assert.ok(list.includes('<td>&quot;&lt;i&gt;x&lt;/i&gt;&quot;</td>'));
});

test('the TypeScript client carries the query as a literal', () => {
  const query = 'FROM e IN events WHERE e.type == "a\\"b" PROJECT INTO e';
  const code = exportRows('typescript', [], query);
  assert.ok(code.includes(`const query = ${JSON.stringify(query)};`));
  assert.deepEqual(JSON.parse(exportRows('json', [{ a: 1 }, 2], 'q')), [{ a: 1 }, 2]);
});
