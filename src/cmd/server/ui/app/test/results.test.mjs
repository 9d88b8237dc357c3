import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shapeResults, RowCollector, describeResult } from '../src/lib/results.js';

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

test('the results panel shows one state: a count and time with rows, or a message without', () => {
  const cases = [
    [{ state: 'idle' }, { state: 'idle', alert: false, text: 'Run a query to see its rows here.', rows: false }],
    [{ state: 'running', count: 1234, elapsedMs: 10 }, { state: 'running', alert: false, text: '1,234 rows so far…', rows: true }],
    [{ state: 'done', count: 1, elapsedMs: 35.4 }, { state: 'done', alert: false, text: '1 row in 35 ms', rows: true }],
    [{ state: 'done', count: 0, elapsedMs: 2500 }, { state: 'done', alert: false, text: '0 rows in 2.50 s', rows: true }],
    [{ state: 'stopped', count: 7, elapsedMs: 900 }, { state: 'stopped', alert: false, text: 'Stopped after 7 rows in 900 ms', rows: true }],
    // A parse error after no rows is not "0 rows in 35 ms".
    [{ state: 'query-error', count: 0, elapsedMs: 35, message: 'unexpected $' },
      { state: 'query-error', alert: true, text: 'unexpected $', rows: false }],
    [{ state: 'failed', count: 12, elapsedMs: 35, message: 'The server did not answer.' },
      { state: 'failed', alert: true, text: 'The server did not answer.', rows: false }],
  ];
  for (const [result, want] of cases) assert.deepEqual(describeResult(result), want, result.state);
});
