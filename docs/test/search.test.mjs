// The search box's matching, over a small index of the shape the site's build writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { excerpt, search } from '../assets/search.js';

const index = [
  { url: '/reference/query-language/#top', page: 'Query language', title: 'TOP', text: 'TOP n passes the first n rows.' },
  { url: '/reference/query-language/#skip', page: 'Query language', title: 'SKIP', text: 'SKIP n drops the first n rows, then TOP counts.' },
  { url: '/reference/command-line/#korvala-generate', page: 'Command line', title: 'korvala generate', text: 'Writes a sample store; --seed makes it reproducible.' },
  { url: '/concepts/subjects/', page: 'Subjects', title: 'Subjects', text: 'A subject is a path such as /books/42.' },
];

test('every word must occur, as the prefix of a word, and a title outweighs the text', () => {
  assert.deepEqual(search(index, 'top').map((e) => e.title), ['TOP', 'SKIP']);
  assert.deepEqual(search(index, 'rows skip').map((e) => e.title), ['SKIP']);
  assert.deepEqual(search(index, 'gen').map((e) => e.title), ['korvala generate']);
  assert.deepEqual(search(index, 'SEED Reproducible').map((e) => e.title), ['korvala generate']);
  assert.deepEqual(search(index, 'books 42').map((e) => e.title), ['Subjects']);
  assert.deepEqual(search(index, 'top nothing-like-it'), []);
  assert.deepEqual(search(index, '  !! '), []);
  assert.equal(search(index, 'the', 1).length, 1);
});

test('the excerpt is cut around the first word found', () => {
  const text = `${'a '.repeat(200)}needle ${'b '.repeat(200)}`;
  const piece = excerpt(text, 'needle', 40);
  assert.ok(piece.startsWith('…') && piece.endsWith('…'), piece);
  assert.ok(piece.includes('needle'), piece);
  assert.equal(excerpt('short text', 'text'), 'short text');
});
