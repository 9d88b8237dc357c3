import { html } from 'lit';
import { LightElement } from './base.js';
import { api, settings } from '../services.js';
import { readHealth } from '../lib/health.js';

const GROUPS = [
  ['store', 'Store'],
  ['process', 'Process'],
  ['system', 'System'],
];

const MODE_NOTES = {
  'read-only': 'The store is in read-only mode: writes are refused until the server is restarted without it.',
  locked: 'The store is locked: a restore is running, and neither reads nor writes are served until it ends.',
};

export class DashboardView extends LightElement {
  static properties = {
    health: { state: true },
    httpStatus: { state: true },
    latency: { state: true },
    healthError: { state: true },
    pingError: { state: true },
    updatedAt: { state: true },
  };

  constructor() {
    super();
    this.health = null;
    this.latency = null;
    this.timer = null;
    this.marked = false;
    this.onVisibility = () => (document.hidden ? this.stop() : this.start());
  }

  connectedCallback() {
    super.connectedCallback();
    document.addEventListener('visibilitychange', this.onVisibility);
    if (!document.hidden) this.start();
  }

  disconnectedCallback() {
    super.disconnectedCallback();
    document.removeEventListener('visibilitychange', this.onVisibility);
    this.stop();
  }

  // Refreshes now and then on the interval; a hidden tab asks nothing.
  start() {
    this.stop();
    this.refresh();
    this.timer = setInterval(() => this.refresh(), settings.refreshSeconds * 1000);
  }

  stop() {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  async refresh() {
    if (this.refreshing) return;
    this.refreshing = true;
    // The ping goes alone, after the health request: beside it, it would time that request's work too.
    const [health] = await Promise.allSettled([api.health()]);
    const [ping] = await Promise.allSettled([api.ping()]);
    this.refreshing = false;
    if (!this.isConnected) return;
    if (ping.status === 'fulfilled') {
      this.latency = ping.value;
      this.pingError = '';
    } else {
      this.pingError = ping.reason?.message ?? 'The ping failed.';
    }
    if (health.status === 'fulfilled') {
      this.health = readHealth(health.value.doc);
      this.httpStatus = health.value.httpStatus;
      this.healthError = '';
    } else {
      this.healthError = health.reason?.message ?? 'The health check failed.';
    }
    this.updatedAt = new Date();
  }

  updated() {
    if (this.health && !this.marked) {
      this.marked = true;
      performance.mark('korvala:health-shown');
    }
  }

  renderChecks(group, title) {
    const checks = this.health.checks.filter((c) => c.group === group);
    if (checks.length === 0) return '';
    return html`
      <section class="panel">
        <h2>${title}</h2>
        <table class="checks">
          <thead>
            <tr><th scope="col">Check</th><th scope="col">Status</th><th scope="col" class="num">Value</th></tr>
          </thead>
          <tbody>
            ${checks.map(
              (c) => html`<tr data-check=${c.name}>
                <th scope="row">${c.label}</th>
                <td><span class="badge status-${c.status}">${c.status}</span></td>
                <td class="num" title=${c.unit ? `${c.value} ${c.unit}` : String(c.value)}>${c.text}</td>
              </tr>`,
            )}
          </tbody>
        </table>
      </section>
    `;
  }

  render() {
    const h = this.health;
    const mode = h?.mode;
    return html`
      <div class="view-head">
        <h1>Dashboard</h1>
        <p class="muted small" aria-live="off">
          ${this.updatedAt ? `Updated ${this.updatedAt.toLocaleTimeString()} · every ${settings.refreshSeconds} s` : 'Loading…'}
        </p>
      </div>
      ${this.healthError ? html`<p class="error" role="alert">Health: ${this.healthError}</p>` : ''}
      ${this.pingError ? html`<p class="error" role="alert">Ping: ${this.pingError}</p>` : ''}
      ${this.httpStatus === 500 ? html`<p class="error" role="alert">The server reports a failing check (health answered 500).</p>` : ''}
      ${mode && MODE_NOTES[mode.value] ? html`<p class="warning" role="status" data-mode-warning>${MODE_NOTES[mode.value]}</p>` : ''}
      <div class="summary">
        <section class="panel tile">
          <h2>Status</h2>
          <p class="big status-text status-${h?.status ?? 'none'}" data-health-status>${h ? h.status : '—'}</p>
        </section>
        <section class="panel tile">
          <h2>Operation mode</h2>
          <p class="big status-text status-${mode?.status ?? 'none'}" data-operation-mode>${mode ? mode.value : '—'}</p>
        </section>
        <section class="panel tile">
          <h2>Round trip</h2>
          <p class="big" data-ping>${this.latency === null ? '—' : `${this.latency.toFixed(1)} ms`}</p>
          <p class="muted small tile-note">A ping from this browser to the server and back, network included.</p>
        </section>
      </div>
      ${h ? html`<div class="groups">${GROUPS.map(([g, t]) => this.renderChecks(g, t))}</div>` : ''}
    `;
  }
}
customElements.define('korvala-dashboard', DashboardView);
