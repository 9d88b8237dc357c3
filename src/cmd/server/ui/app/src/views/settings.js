import { html } from 'lit';
import { LightElement } from './base.js';
import { settings, applyTheme } from '../services.js';
import { THEMES } from '../lib/settings.js';

export class SettingsView extends LightElement {
  static properties = { saved: { state: true } };

  changed(what) {
    this.saved = what;
    this.requestUpdate();
  }

  render() {
    const history = settings.history;
    return html`
      <h1>Settings</h1>
      <p class="muted">Kept in this browser only.</p>
      <div class="settings-grid">
        <section class="panel">
          <h2>Appearance</h2>
          <label for="theme">Theme</label>
          <select
            id="theme"
            @change=${(e) => {
              settings.theme = e.target.value;
              applyTheme();
              this.changed('theme');
            }}
          >
            ${THEMES.map((t) => html`<option value=${t} ?selected=${settings.theme === t}>${t === 'system' ? 'Follow the system' : t[0].toUpperCase() + t.slice(1)}</option>`)}
          </select>
        </section>
        <section class="panel">
          <h2>Dashboard</h2>
          <label for="refresh">Refresh every (seconds)</label>
          <input
            id="refresh"
            type="number"
            min="1"
            max="3600"
            .value=${String(settings.refreshSeconds)}
            @change=${(e) => {
              settings.refreshSeconds = e.target.value;
              e.target.value = String(settings.refreshSeconds);
              this.changed('refresh');
            }}
          />
        </section>
        <section class="panel">
          <h2>Queries</h2>
          <label for="row-cap">Rows shown per query</label>
          <input
            id="row-cap"
            type="number"
            min="1"
            max="100000"
            .value=${String(settings.rowCap)}
            @change=${(e) => {
              settings.rowCap = e.target.value;
              e.target.value = String(settings.rowCap);
              this.changed('rows');
            }}
          />
          <p class="muted small">Rows beyond this are counted, not shown.</p>
          <p>${history.length === 1 ? '1 query' : `${history.length} queries`} in the history.</p>
          <button
            type="button"
            ?disabled=${history.length === 0}
            @click=${() => {
              settings.clearHistory();
              this.changed('history');
            }}
          >
            Clear history
          </button>
        </section>
      </div>
      <p class="muted small" role="status">${this.saved ? 'Saved.' : ''}</p>
    `;
  }
}
customElements.define('korvala-settings', SettingsView);
