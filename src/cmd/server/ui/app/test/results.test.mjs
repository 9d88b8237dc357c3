import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shapeResults, RowCollector } from '../src/lib/results.js';

test('records become columns; anything else JSON lines', () => {
  const cases = [
    ['records, keys in first-seen order, missing cells empty',
      [{ id: '1', type: 'a' }, { type: 'b', data: { n: 1 } }],
      { kind: 'table', columns: ['id', 'type', 'data'], rows: [['1', 'a', ''], ['', 'b', '{"n":1}']] }],
    ['values of every type as text', [{ s: 'x', n: 1.5, b: false, z: null, a: [1, 'y'] }],
      { kind: 'table', columns: ['s', 'n', 'b', 'z', 'a'], rows: [['x', '1.5', 'false', 'null', '[1,"y"]']] }],
    ['scalars', [1, 'two', null], { kind: 'json', lines: ['1', '"two"', 'null'] }],
    ['a mix', [{ a: 1 }, [1, 2]], { kind: 'json', lines: ['{"a":1}', '[1,2]'] }],
    ['nothing', [], { kind: 'json', lines: [] }],
  ];
  for (const [name, rows, want] of cases) assert.deepEqual(shapeResults(rows), want, name);
});

test('markup in data stays text', () => {
  const markup = '<img src=x onerror=alert(1)>';
  assert.deepEqual(shapeResults([{ [markup]: markup }]).rows, [[markup]]);
  assert.deepEqual(shapeResults([markup]).lines, [JSON.stringify(markup)]);
});

test('the collector keeps up to the cap and counts on', () => {
  const c = new RowCollector(3);
  for (let i = 0; i < 10; i++) c.add(i);
  assert.deepEqual([c.rows, c.count, c.capped], [[0, 1, 2], 10, true]);
  const d = new RowCollector(3);
  for (let i = 0; i < 3; i++) d.add(i);
  assert.equal(d.capped, false);
});
