// The code editor, loaded only with the query view: the query editor with its highlighting and
// error marks, and read-only viewers for exported results.
import { EditorState, Compartment } from '@codemirror/state';
import {
  EditorView,
  keymap,
  lineNumbers,
  highlightActiveLine,
  highlightActiveLineGutter,
  drawSelection,
  placeholder as placeholderText,
} from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { bracketMatching, syntaxHighlighting, HighlightStyle, indentOnInput } from '@codemirror/language';
import { setDiagnostics, lintGutter } from '@codemirror/lint';
import { tags } from '@lezer/highlight';
import { json } from '@codemirror/lang-json';
import { html } from '@codemirror/lang-html';
import { css } from '@codemirror/lang-css';
import { javascript } from '@codemirror/lang-javascript';
import { ostrel } from './ostrel.js';

// Colours come from the page's theme variables, so one style serves light and dark.
const highlight = HighlightStyle.define([
  { tag: tags.keyword, color: 'var(--syntax-keyword)', fontWeight: '600' },
  { tag: [tags.string, tags.special(tags.string)], color: 'var(--syntax-string)' },
  { tag: [tags.number, tags.bool, tags.atom, tags.null], color: 'var(--syntax-number)' },
  { tag: [tags.lineComment, tags.blockComment, tags.comment], color: 'var(--syntax-comment)', fontStyle: 'italic' },
  { tag: [tags.function(tags.variableName), tags.function(tags.propertyName)], color: 'var(--syntax-function)' },
  { tag: [tags.operator, tags.punctuation, tags.bracket], color: 'var(--syntax-operator)' },
  { tag: [tags.propertyName, tags.attributeName], color: 'var(--syntax-property)' },
  { tag: [tags.typeName, tags.className, tags.tagName], color: 'var(--syntax-type)' },
]);

const chrome = EditorView.theme({
  '&': { backgroundColor: 'var(--surface)', color: 'var(--text)', fontSize: '14px' },
  '.cm-content': { fontFamily: 'var(--font-mono)', fontVariantLigatures: 'none', caretColor: 'var(--accent)' },
  '.cm-gutters': { backgroundColor: 'var(--surface-sunken)', color: 'var(--text-muted)', borderRight: '1px solid var(--border)' },
  '.cm-activeLine': { backgroundColor: 'var(--active-line)' },
  '.cm-activeLineGutter': { backgroundColor: 'var(--active-line)' },
  '&.cm-focused': { outline: 'none' },
  '.cm-selectionBackground, &.cm-focused .cm-selectionBackground, ::selection': { backgroundColor: 'var(--selection)' },
  '.cm-cursor': { borderLeftColor: 'var(--accent)' },
});

// The editor keeps its styles in a shadow root: there they are adopted style sheets, which the
// page's policy (no inline styles) allows, where in the page itself they would be <style> elements.
function shadowOf(host) {
  return host.shadowRoot ?? host.attachShadow({ mode: 'open' });
}

// Typing over a selection is left to the browser by default, which then gives the new text the look
// of the text it replaced as a style attribute: the page's policy refuses (and reports) that. The
// editor replaces the selection itself instead; an input method's composition stays the browser's.
const typeOverSelection = EditorView.domEventHandlers({
  beforeinput(event, view) {
    if (event.inputType !== 'insertText' || event.isComposing || typeof event.data !== 'string') return false;
    if (view.state.selection.ranges.every((r) => r.empty)) return false;
    event.preventDefault();
    view.dispatch({ ...view.state.replaceSelection(event.data), scrollIntoView: true, userEvent: 'input.type' });
    return true;
  },
});

const sized = (min, max) =>
  EditorView.theme({
    '&': { minHeight: min, maxHeight: max },
    '.cm-scroller': { minHeight: min, overflow: 'auto' },
  });

export function createQueryEditor(host, { doc, onRun, onChange, label }) {
  const parent = shadowOf(host);
  const run = () => {
    onRun();
    return true;
  };
  const view = new EditorView({
    parent,
    root: parent,
    state: EditorState.create({
      doc,
      extensions: [
        sized('9rem', '24rem'),
        lineNumbers(),
        highlightActiveLineGutter(),
        highlightActiveLine(),
        drawSelection(),
        history(),
        indentOnInput(),
        bracketMatching(),
        lintGutter(),
        typeOverSelection,
        ostrel,
        syntaxHighlighting(highlight),
        chrome,
        placeholderText('FROM e IN events PROJECT INTO e'),
        keymap.of([{ key: 'Mod-Enter', run, preventDefault: true }, ...defaultKeymap, ...historyKeymap, indentWithTab]),
        EditorView.contentAttributes.of({ 'aria-label': label, 'aria-multiline': 'true' }),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) {
            // An error mark belongs to the text it was found in.
            onChange(u.state.doc.toString());
          }
        }),
      ],
    }),
  });
  return {
    view,
    get text() {
      return view.state.doc.toString();
    },
    set text(value) {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: value } });
    },
    focus() {
      view.focus();
    },
    markError(range, message) {
      const length = view.state.doc.length;
      const from = Math.min(range.from, length);
      const to = Math.min(Math.max(range.to, from), length);
      view.dispatch(setDiagnostics(view.state, [{ from, to, severity: 'error', message, source: 'server' }]));
    },
    clearErrors() {
      view.dispatch(setDiagnostics(view.state, []));
    },
    destroy() {
      view.destroy();
    },
  };
}

const LANGUAGES = {
  json: () => json(),
  html: () => html(),
  css: () => css(),
  typescript: () => javascript({ typescript: true }),
};

export function createViewer(host, { doc, language, label }) {
  const parent = shadowOf(host);
  const lang = new Compartment();
  const view = new EditorView({
    parent,
    root: parent,
    state: EditorState.create({
      doc,
      extensions: [
        sized('4rem', '24rem'),
        lineNumbers(),
        EditorState.readOnly.of(true),
        EditorView.editable.of(false),
        lang.of(LANGUAGES[language]()),
        syntaxHighlighting(highlight),
        chrome,
        EditorView.contentAttributes.of({ 'aria-label': label }),
      ],
    }),
  });
  return {
    show(text, language) {
      view.dispatch({
        changes: { from: 0, to: view.state.doc.length, insert: text },
        effects: lang.reconfigure(LANGUAGES[language]()),
      });
    },
    destroy() {
      view.destroy();
    },
  };
}
