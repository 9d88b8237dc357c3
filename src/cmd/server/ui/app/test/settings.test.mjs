import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Settings, DEFAULTS, HISTORY_LIMIT } from '../src/lib/settings.js';
import { FakeStorage, BrokenStorage } from './fakes.mjs';

test('stored values are read defensively', () => {
  const cases = [
    [{}, DEFAULTS.theme, DEFAULTS.refreshSeconds, DEFAULTS.rowCap, []],
    [{ Korvala_theme: 'dark', Korvala_refreshInterval: '30', Korvala_rowCap: '50', Korvala_queryHistory: '["a","b"]' }, 'dark', 30, 50, ['a', 'b']],
    [{ Korvala_theme: 'neon', Korvala_refreshInterval: '0', Korvala_rowCap: '1e9', Korvala_queryHistory: '{' }, 'system', 5, 1000, []],
    [{ Korvala_refreshInterval: '-3', Korvala_rowCap: '12.5', Korvala_queryHistory: '[1,null,"ok",""]' }, 'system', 5, 1000, ['ok']],
    [{ Korvala_queryHistory: '"text"' }, 'system', 5, 1000, []],
  ];
  for (const [stored, theme, refresh, cap, history] of cases) {
    const s = new Settings(new FakeStorage(stored));
    assert.deepEqual([s.theme, s.refreshSeconds, s.rowCap, s.history], [theme, refresh, cap, history], JSON.stringify(stored));
  }
  const broken = new Settings(new BrokenStorage());
  assert.deepEqual([broken.theme, broken.rowCap, broken.history], ['system', 1000, []]);
  broken.remember('FROM e IN events PROJECT INTO e'); // must not throw
});

test('history: newest first, no repeats, bounded', () => {
  const s = new Settings(new FakeStorage());
  s.remember('a');
  s.remember('b');
  s.remember('  a  ');
  assert.deepEqual(s.history, ['a', 'b']);
  for (let i = 0; i < HISTORY_LIMIT + 10; i++) s.remember(`q${i}`);
  assert.equal(s.history.length, HISTORY_LIMIT);
  assert.equal(s.history[0], `q${HISTORY_LIMIT + 9}`);
});
