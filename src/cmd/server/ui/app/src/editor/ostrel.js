// Highlighting for the query language: keywords in any case, strings in either quote, numbers,
// both kinds of comment, and the names of the built-in and aggregate functions.
import { StreamLanguage } from '@codemirror/language';

const KEYWORDS = new Set(
  'and asc as by contains desc distinct from group having in into not or order project skip top where xor'.split(' '),
);
const ATOMS = new Set(['true', 'false', 'null']);
export const FUNCTIONS = new Set(
  ('abs ceil cos exp floor pi pow rand round sin sqrt tan endswith instr len lower ltrim replace rtrim startswith ' +
    'substring trim upper date day hour minute month now second time week weekday year if ' +
    'avg count max median min stddev sum unique variance').split(' '),
);
const IDENTIFIER_START = /[A-Za-z_\u0080-\uffff]/;
const IDENTIFIER = /[A-Za-z0-9_\u0080-\uffff]/;

export const ostrel = StreamLanguage.define({
  name: 'ostrel',
  startState: () => ({ inComment: false }),
  token(stream, state) {
    if (state.inComment) {
      if (stream.skipTo('*/')) {
        stream.match('*/');
        state.inComment = false;
      } else {
        stream.skipToEnd();
      }
      return 'blockComment';
    }
    if (stream.eatSpace()) return null;
    if (stream.match('//')) {
      stream.skipToEnd();
      return 'lineComment';
    }
    if (stream.match('/*')) {
      state.inComment = true;
      return 'blockComment';
    }
    const ch = stream.peek();
    if (ch === '"' || ch === "'") {
      stream.next();
      let escaped = false;
      for (let c; (c = stream.next()) !== undefined; ) {
        if (c === ch && !escaped) return 'string';
        escaped = !escaped && c === '\\';
      }
      return 'string';
    }
    if (stream.match(/^[0-9]+(\.[0-9]+)?/)) return 'number';
    if (IDENTIFIER_START.test(ch)) {
      stream.next();
      stream.eatWhile(IDENTIFIER);
      const word = stream.current().toLowerCase();
      if (KEYWORDS.has(word)) return 'keyword';
      if (ATOMS.has(word)) return 'atom';
      if (FUNCTIONS.has(word) && stream.match(/^\s*\(/, false)) return 'function(variableName)';
      return 'variableName';
    }
    if (stream.match(/^(==|!=|>=|<=|[<>+\-*/%])/)) return 'operator';
    if (stream.match(/^[(){}[\]]/)) return 'bracket';
    if (stream.match(/^[.,:]/)) return 'punctuation';
    stream.next();
    return null;
  },
  languageData: { commentTokens: { line: '//', block: { open: '/*', close: '*/' } } },
});
