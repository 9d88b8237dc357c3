// The application shell: the header with its navigation, and the view of the current path.
import { html } from 'lit';
import { LightElement } from './views/base.js';
import { api, tokens, navigate, applyTheme } from './services.js';
import { resolve } from './lib/routes.js';
import './views/login.js';
import './views/dashboard.js';
import './views/settings.js';
import './views/not-found.js';

const RELOAD_KEY = 'Korvala_reloadedForChunk';

// The query view comes with the editor, in a chunk of its own. A chunk that fails to load is most
// likely one a newer build has replaced under a cached page: the page is reloaded once.
let queriesLoaded = null;
function loadQueries() {
  const reloaded = {
    get: () => {
      try {
        return sessionStorage.getItem(RELOAD_KEY) !== null;
      } catch {
        return true; // no storage to remember a reload in: never reload, never loop
      }
    },
    set: (on) => {
      try {
        if (on) sessionStorage.setItem(RELOAD_KEY, '1');
        else sessionStorage.removeItem(RELOAD_KEY);
      } catch {
        // See above.
      }
    },
  };
  queriesLoaded ??= import('./views/queries.js').then(
    () => reloaded.set(false),
    (err) => {
      queriesLoaded = null;
      if (!reloaded.get()) {
        reloaded.set(true);
        location.reload();
      }
      throw err;
    },
  );
  return queriesLoaded;
}

class App extends LightElement {
  static properties = { route: { state: true }, loadError: { state: true } };

  constructor() {
    super();
    this.route = null;
    this.loadError = '';
    this.onNavigate = () => this.follow();
    this.onClick = (e) => {
      const a = e.target.closest?.('a[data-link]');
      if (!a || e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      e.preventDefault();
      navigate(a.getAttribute('href'));
    };
  }

  connectedCallback() {
    super.connectedCallback();
    window.addEventListener('popstate', this.onNavigate);
    window.addEventListener('korvala:navigate', this.onNavigate);
    this.addEventListener('click', this.onClick);
    window.matchMedia?.('(prefers-color-scheme: dark)').addEventListener?.('change', () => applyTheme());
    this.follow();
  }

  follow() {
    const { route, redirect } = resolve(location.pathname, location.search, tokens.has());
    if (redirect !== null && redirect !== location.pathname + location.search) {
      history.replaceState(null, '', redirect);
    }
    this.loadError = '';
    if (route.view === 'queries') {
      loadQueries().then(
        () => this.requestUpdate(),
        () => (this.loadError = 'The query editor could not be loaded. Reload the page.'),
      );
    }
    this.route = route;
    document.title = `${route.title} · Korvala`;
  }

  signOut() {
    api.signOut();
    navigate('/login', { replace: true });
  }

  renderView() {
    switch (this.route?.view) {
      case 'login':
        return html`<korvala-login></korvala-login>`;
      case 'dashboard':
        return html`<korvala-dashboard></korvala-dashboard>`;
      case 'settings':
        return html`<korvala-settings></korvala-settings>`;
      case 'queries':
        if (this.loadError) return html`<p class="error" role="alert">${this.loadError}</p>`;
        return customElements.get('korvala-queries') ? html`<korvala-queries></korvala-queries>` : html`<p class="muted">Loading the editor…</p>`;
      default:
        return html`<korvala-not-found></korvala-not-found>`;
    }
  }

  render() {
    const signedIn = tokens.has();
    const current = this.route?.view;
    const link = (href, view, text) =>
      html`<a href=${href} data-link aria-current=${current === view ? 'page' : 'false'}>${text}</a>`;
    return html`
      <header class="topbar">
        <a class="brand" href="/" data-link><img src="/assets/icon.svg" alt="" width="28" height="28" /><span>Korvala</span></a>
        ${signedIn
          ? html`<nav aria-label="Main">
                ${link('/', 'dashboard', 'Dashboard')} ${link('/queries', 'queries', 'Queries')} ${link('/settings', 'settings', 'Settings')}
              </nav>
              <span class="spacer"></span>
              <button type="button" class="ghost" @click=${() => this.signOut()}>Sign out</button>`
          : ''}
      </header>
      <main class="view view-${current ?? 'none'}">${this.renderView()}</main>
    `;
  }
}

applyTheme();
customElements.define('korvala-app', App);
