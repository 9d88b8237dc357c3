import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readHealth, formatValue } from '../src/lib/health.js';

test('the health document as the dashboard reads it', () => {
  const doc = {
    status: 'warn',
    checks: {
      'process:cpuUsage': [{ status: 'pass', observedValue: 0.125, observedUnit: 'cores' }],
      'store:operationMode': [{ status: 'warn', observedValue: 'read-only' }],
      'store:eventCount': [{ status: 'pass', observedValue: 12345 }],
      'system:diskRemaining': [{ status: 'oops', observedValue: 5368709120, observedUnit: 'bytes' }],
      'odd:entry': 'not a list',
    },
  };
  const h = readHealth(doc);
  assert.equal(h.status, 'warn');
  assert.deepEqual(h.mode, { value: 'read-only', status: 'warn' });
  assert.deepEqual(h.checks.map((c) => [c.name, c.status, c.text]), [
    ['process:cpuUsage', 'pass', '0.13 cores'],
    ['store:operationMode', 'warn', 'read-only'],
    ['store:eventCount', 'pass', '12,345'],
    ['system:diskRemaining', 'fail', '5.00 GiB'],
  ]);
  assert.deepEqual(readHealth(null), { status: 'fail', mode: null, checks: [] });
});

test('values with their units', () => {
  const cases = [
    [0, 'bytes', '0 bytes'],
    [1536, 'bytes', '1.50 KiB'],
    [734003200, 'bytes', '700.0 MiB'],
    [0.0004, 'seconds', '0.400 ms'],
    [42.25, 'seconds', '42.3 s'],
    [3725, 'seconds', '62 min 5 s'],
    [90000, 'seconds', '25 h 0 min'],
    [1, 'cores', '1 core'],
    [8, 'cores', '8 cores'],
  ];
  for (const [v, unit, want] of cases) assert.equal(formatValue(v, unit), want, `${v} ${unit}`);
});
