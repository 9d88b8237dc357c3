import { test } from 'node:test';
import assert from 'node:assert/strict';
import { errorRange } from '../src/lib/places.js';

// Marks [from, to) of text with brackets, to read the cases at a glance.
function marked(text, range) {
  return range === null ? null : `${text.slice(0, range.from)}[${text.slice(range.from, range.to)}]${text.slice(range.to)}`;
}

test('error places in the sent text', () => {
  const cases = [
    ['no column means column 0', 'PROJECT INTO e', { line: 1, text: 'PROJECT' }, '[PROJECT] INTO e'],
    ['leading blanks are trimmed by the server', '   PROJECT INTO e', { line: 1, text: 'PROJECT' }, '   [PROJECT] INTO e'],
    ['leading empty lines lower the line', '\n\n  FROM e IN events\nPROJECT INTO x y', { line: 2, column: 15, text: 'y' },
      '\n\n  FROM e IN events\nPROJECT INTO x [y]'],
    ['a column on the first line counts from the first non-blank', ' \t FROM x y', { line: 1, column: 7, text: 'y' }, ' \t FROM x [y]'],
    ['an emoji counts as one code point', 'FROM 😀 IN events oops', { line: 1, column: 17, text: 'oops' }, 'FROM 😀 IN events [oops]'],
    ['an emoji on an earlier line does not shift later lines', 'FROM e IN events // 😀\nWHERE ?', { line: 2, column: 6, text: '?' },
      'FROM e IN events // 😀\nWHERE [?]'],
    ['the end of input is a point at the end', 'FROM e IN  \n', { line: 1, column: 9, text: '<EOF>' }, 'FROM e IN[]  \n'],
    ['a column past the line stops at its end', 'ab\ncd', { line: 1, column: 99, text: 'x' }, 'ab[\n]cd'],
    ['a line past the text stops at the end', 'ab', { line: 7, text: 'x' }, 'ab[]'],
    ['an empty lexer token covers the character it stands at', 'FROM e IN events WHERE $', { line: 1, column: 23, text: '' },
      'FROM e IN events WHERE [$]'],
    ['... a whole code point', 'FROM e IN events WHERE 😀 x', { line: 1, column: 23, text: '' }, 'FROM e IN events WHERE [😀] x'],
    ['... and nothing past its line', 'FROM e IN events WHERE\nx', { line: 1, column: 22, text: '' }, 'FROM e IN events WHERE[]\nx'],
    ['no place', 'PROJECT', null, null],
  ];
  for (const [name, text, token, want] of cases) assert.equal(marked(text, errorRange(text, token)), want, name);
});

test('an end token widens the range', () => {
  const text = 'FROM e IN events WHERE a b c PROJECT INTO e';
  const range = errorRange(text, { line: 1, column: 23, text: 'a' }, { line: 1, column: 27, text: 'c' });
  assert.equal(marked(text, range), 'FROM e IN events WHERE [a b c] PROJECT INTO e');
});
