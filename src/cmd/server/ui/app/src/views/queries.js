// The query view, loaded on demand with the editor: writing, running, formatting and, when the
// server offers it, asking the assistant for a query.
import { html } from 'lit';
import { LightElement } from './base.js';
import { api, settings } from '../services.js';
import { createQueryEditor, createViewer } from '../editor/editor.js';
import { readNDJSON } from '../lib/ndjson.js';
import { errorRange } from '../lib/places.js';
import { shapeResults, RowCollector, formatCount, describeResult } from '../lib/results.js';
import { EXPORT_FORMATS, exportRows } from '../lib/export.js';

const ASSISTANT_REFUSALS = {
  plausibility_too_low:
    'That does not read like a question about the events in this store. Describe which events you want to see, and how.',
  query_error: 'The assistant could not turn that into a valid query. Try saying it another way, or more precisely.',
};

const isMac = /Mac|iPhone|iPad/.test(navigator.platform ?? '');
const RUN_KEYS = isMac ? '⌘ Enter' : 'Ctrl Enter';

// The rows themselves, drawn again only when the shown rows change: once the cap is reached, the
// count goes on without redrawing a thousand rows per frame.
class ResultRows extends LightElement {
  static properties = { shape: { attribute: false } };

  render() {
    const shape = this.shape;
    return html`
      ${shape && shape.kind === 'table'
        ? html`<div class="table-wrap">
            <table class="results" data-results="table">
              <thead>
                <tr>
                  <th scope="col" class="rownum">#</th>
                  ${shape.columns.map((col) => html`<th scope="col">${col}</th>`)}
                </tr>
              </thead>
              <tbody>
                ${shape.rows.map(
                  (row, i) => html`<tr>
                    <td class="rownum">${i + 1}</td>
                    ${row.map((cell) => html`<td title=${cell}>${cell}</td>`)}
                  </tr>`,
                )}
              </tbody>
            </table>
          </div>`
        : ''}
      ${shape && shape.kind === 'json' && shape.lines.length > 0
        ? html`<ol class="json-rows" data-results="json">
            ${shape.lines.map((line) => html`<li><code>${line}</code></li>`)}
          </ol>`
        : ''}
    `;
  }
}
customElements.define('korvala-result-rows', ResultRows);

export class QueriesView extends LightElement {
  static properties = {
    running: { state: true },
    result: { state: true },
    shape: { state: true },
    aiEnabled: { state: true },
    chat: { state: true },
    chatBusy: { state: true },
    exportFormat: { state: true },
  };

  constructor() {
    super();
    this.running = false;
    this.result = { state: 'idle' };
    this.shape = null;
    this.collector = null;
    this.aiEnabled = false;
    this.chat = [];
    this.chatBusy = false;
    this.exportFormat = 'json';
    this.frame = 0;
  }

  connectedCallback() {
    super.connectedCallback();
    api.uiSettings().then(
      (s) => (this.aiEnabled = s.isOstrelAiEnabled),
      () => (this.aiEnabled = false),
    );
  }

  firstUpdated() {
    this.editor = createQueryEditor(this.querySelector('.editor-host'), {
      doc: settings.history[0] ?? 'FROM e IN events\n\tPROJECT INTO e',
      label: 'Query',
      onRun: () => this.run(),
      onChange: () => {
        if (this.marked) {
          this.marked = false;
          this.editor.clearErrors();
        }
      },
    });
    this.editor.focus();
  }

  disconnectedCallback() {
    super.disconnectedCallback();
    this.controller?.abort();
    this.editor?.destroy();
    this.viewer?.destroy();
    this.editor = null;
  }

  // The query's error in place of any rows, marked in the editor while it holds the text sent.
  showQueryError(sent, payload) {
    const message = typeof payload?.error === 'string' ? payload.error : 'The query failed.';
    this.showFailure({ state: 'query-error', message });
    const range = errorRange(sent, payload?.startToken, payload?.endToken);
    if (range && this.editor && this.editor.text === sent) {
      this.editor.markError(range, message);
      this.marked = true;
    }
  }

  showFailure(result) {
    this.collector = null;
    this.shape = null;
    this.exportDirty = true;
    this.result = result;
  }

  // Says so in the panel when there is nothing to send.
  hasQuery(sent) {
    if (sent.trim() !== '') return true;
    this.showFailure({ state: 'query-error', message: 'Write a query first.' });
    return false;
  }

  clearMark() {
    if (this.marked) {
      this.editor.clearErrors();
      this.marked = false;
    }
  }

  // Rows arrive faster than a page can draw: the view follows them once per frame.
  scheduleRender() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.refreshShape();
    });
  }

  refreshShape() {
    const c = this.collector;
    if (!c) return;
    if (this.shape === null || this.shownRows !== c.rows.length) {
      this.shownRows = c.rows.length;
      this.shape = shapeResults(c.rows);
    }
    this.requestUpdate();
  }

  async run() {
    if (this.running || !this.editor) return;
    const sent = this.editor.text;
    this.clearMark();
    if (!this.hasQuery(sent)) return;
    settings.remember(sent);
    this.collector = new RowCollector(settings.rowCap);
    this.shape = null;
    this.shownRows = -1;
    this.firstShown = false;
    this.controller = new AbortController();
    this.running = true;
    this.startedAt = performance.now();
    this.finishedAt = null;
    this.result = { state: 'running' };
    performance.mark('korvala:run');
    let failure = null;
    try {
      const response = await api.runQuery(sent, this.controller.signal);
      for await (const line of readNDJSON(response.body)) {
        if (line?.type === 'row') {
          this.collector.add(line.payload);
          this.scheduleRender();
        } else if (line?.type === 'error') {
          failure = line.payload;
          break;
        }
      }
      this.result = { state: 'done' };
    } catch (err) {
      if (err?.name === 'AbortError') this.result = { state: 'stopped' };
      else this.showFailure({ state: 'failed', message: err?.message ?? 'The query could not be run.' });
    }
    if (failure !== null) this.showQueryError(sent, failure);
    this.finishedAt = performance.now();
    this.running = false;
    cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.exportDirty = true;
    this.refreshShape();
    await this.updateComplete;
    await this.rowsDrawn();
    performance.mark('korvala:last-row');
  }

  stop() {
    this.controller?.abort();
  }

  async format() {
    if (!this.editor || this.running) return;
    const sent = this.editor.text;
    this.clearMark();
    if (!this.hasQuery(sent)) return;
    try {
      const result = await api.formatQuery(sent);
      if (result.formatted !== undefined) {
        if (this.editor.text === sent) this.editor.text = result.formatted;
        // An error shown before was of a text that has now parsed.
        if (this.result.state === 'query-error' || this.result.state === 'failed') this.result = { state: 'idle' };
      } else {
        this.showQueryError(sent, result);
      }
    } catch (err) {
      this.showFailure({ state: 'failed', message: err?.message ?? 'The query could not be formatted.' });
    }
  }

  updated() {
    if (!this.firstShown && this.shape && this.collector?.rows.length > 0) {
      this.firstShown = true;
      this.rowsDrawn().then(() => performance.mark('korvala:first-row'));
    }
    if (this.viewer && this.exportDirty) {
      this.exportDirty = false;
      this.viewer.show(this.exportText(), this.exportLanguage());
    }
  }

  rowsDrawn() {
    return this.querySelector('korvala-result-rows')?.updateComplete ?? Promise.resolve();
  }

  exportLanguage() {
    return EXPORT_FORMATS.find((f) => f.id === this.exportFormat).language;
  }

  exportText() {
    return exportRows(this.exportFormat, this.collector?.rows ?? [], this.editor?.text ?? '');
  }

  openExport(event) {
    if (!event.target.open) return;
    if (!this.viewer) {
      this.viewer = createViewer(this.querySelector('.export-host'), {
        doc: this.exportText(),
        language: this.exportLanguage(),
        label: 'Export',
      });
    } else {
      this.viewer.show(this.exportText(), this.exportLanguage());
    }
  }

  async generate(event) {
    event.preventDefault();
    const input = this.querySelector('#assistant-prompt');
    const prompt = input.value.trim();
    if (prompt === '' || this.chatBusy) return;
    const history = this.chat.map(({ role, content, type, error }) => (error ? { role, content, type, error } : { role, content, type }));
    this.chat = [...this.chat, { role: 'human', content: prompt, type: 'message' }];
    input.value = '';
    this.chatBusy = true;
    let reply;
    try {
      const result = await api.generateQuery(prompt, history);
      if (result.query !== undefined) reply = { role: 'ai', content: result.query, type: 'message' };
      else
        reply = {
          role: 'ai',
          type: 'error',
          error: result.code,
          content: ASSISTANT_REFUSALS[result.code] ?? (result.message || 'The assistant could not answer.'),
        };
    } catch (err) {
      reply = { role: 'ai', type: 'error', error: 'request_failed', content: err?.message || 'The assistant could not answer.' };
    }
    this.chatBusy = false;
    this.chat = [...this.chat, reply];
  }

  useInEditor(query) {
    if (!this.editor) return;
    this.editor.text = query;
    this.editor.focus();
  }

  renderResults(shown) {
    if (shown.alert) return html`<p class="error" role="alert" data-result-status>${shown.text}</p>`;
    if (!shown.rows) return html`<p class="muted empty" data-result-status>${shown.text}</p>`;
    const c = this.collector;
    return html`
      <p class="result-status" role="status" data-result-status>
        <span data-row-count>${shown.text}</span>
        ${c.capped ? html`<span class="capped"> · showing the first ${formatCount(c.rows.length)} (change the limit in Settings)</span>` : ''}
      </p>
      <korvala-result-rows .shape=${this.shape}></korvala-result-rows>
    `;
  }

  renderAssistant() {
    if (!this.aiEnabled) return '';
    return html`
      <aside class="panel assistant" aria-labelledby="assistant-title">
        <h2 id="assistant-title">Assistant</h2>
        <p class="muted small">Describe what you want to see; the assistant answers with a query for this store.</p>
        <ol class="chat" aria-live="polite">
          ${this.chat.map(
            (m) => html`<li class="chat-${m.role} ${m.type === 'error' ? 'chat-error' : ''}">
              ${m.role === 'ai' && m.type === 'message'
                ? html`<pre class="chat-query"><code>${m.content}</code></pre>
                    <button type="button" @click=${() => this.useInEditor(m.content)}>Use in editor</button>`
                : m.type === 'error'
                  ? html`<p role="alert">${m.content}</p>`
                  : html`<p>${m.content}</p>`}
            </li>`,
          )}
          ${this.chatBusy ? html`<li class="chat-ai muted">Thinking…</li>` : ''}
        </ol>
        <form @submit=${this.generate}>
          <label for="assistant-prompt">Ask the assistant</label>
          <textarea id="assistant-prompt" rows="3" placeholder="The latest 100 events of type io.example.registered"
            @keydown=${(e) => {
              if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) this.generate(e);
            }}></textarea>
          <button type="submit" class="primary" ?disabled=${this.chatBusy}>Generate</button>
        </form>
      </aside>
    `;
  }

  render() {
    const history = settings.history;
    const shown = describeResult({
      ...this.result,
      count: this.collector?.count ?? 0,
      elapsedMs: (this.finishedAt ?? performance.now()) - this.startedAt,
    });
    return html`
      <div class="view-head">
        <h1>Queries</h1>
      </div>
      <div class="query-layout ${this.aiEnabled ? 'with-assistant' : ''}">
        <div class="query-main">
          <section class="panel editor-panel">
            <div class="editor-host"></div>
            <div class="toolbar">
              <button type="button" class="primary" ?disabled=${this.running} @click=${() => this.run()} title=${RUN_KEYS}>Run</button>
              <button type="button" ?disabled=${!this.running} @click=${() => this.stop()}>Stop</button>
              <button type="button" ?disabled=${this.running} @click=${() => this.format()}>Format</button>
              <span class="hint muted small">${RUN_KEYS} runs the query</span>
              <span class="spacer"></span>
              <span class="history">
                <label class="inline" for="history">History</label>
                <select
                  id="history"
                  ?disabled=${history.length === 0}
                  @change=${(e) => {
                    if (e.target.value !== '') this.useInEditor(history[Number(e.target.value)]);
                    e.target.value = '';
                  }}
                >
                  <option value="">${history.length === 0 ? 'No queries yet' : 'Recent queries…'}</option>
                  ${history.map((q, i) => html`<option value=${String(i)}>${q.length > 70 ? `${q.slice(0, 70)}…` : q}</option>`)}
                </select>
              </span>
            </div>
          </section>
          <section class="panel results-panel" aria-label="Result" data-state=${shown.state}>${this.renderResults(shown)}</section>
          <details class="panel export" @toggle=${(e) => this.openExport(e)}>
            <summary>Export</summary>
            <label class="inline" for="export-format">As</label>
            <select
              id="export-format"
              @change=${(e) => {
                this.exportFormat = e.target.value;
                this.exportDirty = true;
              }}
            >
              ${EXPORT_FORMATS.map((f) => html`<option value=${f.id} ?selected=${f.id === this.exportFormat}>${f.label}</option>`)}
            </select>
            <div class="export-host"></div>
          </details>
        </div>
        ${this.renderAssistant()}
      </div>
    `;
  }
}
customElements.define('korvala-queries', QueriesView);
