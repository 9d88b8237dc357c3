import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readNDJSON } from '../src/lib/ndjson.js';
import { streamOf } from './fakes.mjs';

async function collect(chunks) {
  const out = [];
  for await (const v of readNDJSON(streamOf(chunks))) out.push(v);
  return out;
}

test('lines split anywhere come out whole', async () => {
  const euro = new TextEncoder().encode('{"type":"row","payload":"€"}\n');
  const at = euro.indexOf(0xe2) + 1; // inside the three bytes of "€"
  const cases = [
    ['one chunk', ['{"a":1}\n{"a":2}\n'], [{ a: 1 }, { a: 2 }]],
    ['a line split in two', ['{"a":', '1}\n'], [{ a: 1 }]],
    ['a multi-byte character split', [euro.slice(0, at), euro.slice(at)], [{ type: 'row', payload: '€' }]],
    ['no final line feed', ['{"a":1}\n{"a":2}'], [{ a: 1 }, { a: 2 }]],
    ['blank lines', ['\n{"a":1}\n\n'], [{ a: 1 }]],
    ['empty', [], []],
    ['an error line after rows', ['{"type":"row","payload":1}\n{"type":"row","payload":2}\n{"type":"error","payload":{"error":"x"}}\n'],
      [{ type: 'row', payload: 1 }, { type: 'row', payload: 2 }, { type: 'error', payload: { error: 'x' } }]],
  ];
  for (const [name, chunks, want] of cases) assert.deepEqual(await collect(chunks), want, name);
});

test('an unreadable line fails after the good ones', async () => {
  const out = [];
  await assert.rejects(async () => {
    for await (const v of readNDJSON(streamOf(['{"a":1}\n{"a":\n']))) out.push(v);
  }, /unreadable line \(line 2\)/);
  assert.deepEqual(out, [{ a: 1 }]);
});

test('rows come before the stream ends', async () => {
  let controller;
  const stream = new ReadableStream({ start: (c) => (controller = c) });
  const it = readNDJSON(stream);
  controller.enqueue(new TextEncoder().encode('{"n":1}\n{"n":'));
  assert.deepEqual((await it.next()).value, { n: 1 });
  controller.enqueue(new TextEncoder().encode('2}\n'));
  controller.close();
  assert.deepEqual((await it.next()).value, { n: 2 });
  assert.equal((await it.next()).done, true);
});

test('a reader that stops early cancels the rest of the stream', async () => {
  let cancelled = null;
  const stream = new ReadableStream({
    start(c) {
      c.enqueue(new TextEncoder().encode('{"type":"error","payload":{"error":"x"}}\n{"more":1}\n'));
    },
    cancel(reason) {
      cancelled = reason ?? 'cancelled';
    },
  });
  for await (const line of readNDJSON(stream)) {
    assert.equal(line.type, 'error');
    break;
  }
  assert.notEqual(cancelled, null);
});
