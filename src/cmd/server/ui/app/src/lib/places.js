// Where a query error stands in the editor's text. The server trims white space off both ends
// before it parses, and counts lines from 1 (advancing at line feeds only) and columns in code
// points from 0 (an absent column is 0); the editor counts UTF-16 units from the start of the text
// it sent.
const LEADING_WHITE_SPACE = /^\p{White_Space}*/u;

export function trimmedPrefixLength(text) {
  return LEADING_WHITE_SPACE.exec(text)[0].length;
}

// The UTF-16 offset of (line, column) in text, clamped to the end of that line and of the text.
export function offsetOf(text, line, column) {
  let pos = 0;
  for (let l = 1; l < line; l++) {
    const nl = text.indexOf('\n', pos);
    if (nl === -1) return text.length;
    pos = nl + 1;
  }
  for (let c = 0; c < column && pos < text.length && text[pos] !== '\n'; c++) {
    pos += text.codePointAt(pos) > 0xffff ? 2 : 1;
  }
  return pos;
}

function tokenStart(body, prefix, token) {
  const line = Number.isInteger(token.line) && token.line > 0 ? token.line : 1;
  const column = Number.isInteger(token.column) && token.column > 0 ? token.column : 0;
  return prefix + offsetOf(body, line, column);
}

// The end of a token that starts at from. The lexer names a character it cannot read (such as "$")
// by an empty token at its place: the mark covers that character, so that it can be seen.
function tokenEnd(sent, from, token) {
  const text = typeof token.text === 'string' ? token.text : '';
  if (text === '<EOF>') return from;
  if (text === '' && from < sent.length && sent[from] !== '\n') return from + (sent.codePointAt(from) > 0xffff ? 2 : 1);
  return from + text.length;
}

// { from, to } in UTF-16 offsets of sent, or null when the error names no place.
export function errorRange(sent, startToken, endToken) {
  if (!startToken || typeof startToken !== 'object') return null;
  const prefix = trimmedPrefixLength(sent);
  const body = sent.slice(prefix);
  const from = Math.min(tokenStart(body, prefix, startToken), sent.length);
  let to = tokenEnd(sent, from, startToken);
  if (endToken && typeof endToken === 'object') {
    const endFrom = Math.min(tokenStart(body, prefix, endToken), sent.length);
    to = Math.max(to, tokenEnd(sent, endFrom, endToken));
  }
  return { from, to: Math.min(to, sent.length) };
}
