// The application's single instances: the token store, the settings and the API client.
import { TokenStore } from './lib/token.js';
import { Settings } from './lib/settings.js';
import { Api } from './lib/api.js';

// A storage that cannot be opened (blocked by the browser) behaves as an empty one in memory.
function storageOr(open) {
  try {
    const s = open();
    if (s) return s;
  } catch {
    // Blocked.
  }
  const map = new Map();
  return {
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
  };
}

export const tokens = new TokenStore(storageOr(() => window.sessionStorage));
export const settings = new Settings(storageOr(() => window.localStorage));

// Moves to a path of the application without loading a page.
export function navigate(path, { replace = false } = {}) {
  if (replace) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  window.dispatchEvent(new Event('korvala:navigate'));
}

export const api = new Api({
  fetch: (url, init) => window.fetch(url, init),
  tokens,
  onUnauthorized: () => {
    const here = location.pathname;
    navigate(here === '/' || here === '/login' ? '/login' : `/login?next=${encodeURIComponent(here)}`, { replace: true });
  },
});

export function applyTheme(theme = settings.theme) {
  const dark = theme === 'dark' || (theme === 'system' && window.matchMedia?.('(prefers-color-scheme: dark)').matches);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
}
