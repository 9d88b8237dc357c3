// The user's settings, in local storage under "Korvala_" keys. Anything unreadable, out of range
// or written by another version reads as the default.
export const DEFAULTS = { theme: 'system', refreshSeconds: 5, rowCap: 1000 };
export const THEMES = ['system', 'light', 'dark'];
export const HISTORY_LIMIT = 50;
const KEYS = {
  theme: 'Korvala_theme',
  refreshSeconds: 'Korvala_refreshInterval',
  rowCap: 'Korvala_rowCap',
  history: 'Korvala_queryHistory',
};

function intIn(text, min, max, fallback) {
  if (typeof text !== 'string' || !/^\d+$/.test(text)) return fallback;
  const n = Number(text);
  return n >= min && n <= max ? n : fallback;
}

export class Settings {
  constructor(storage) {
    this.storage = storage;
  }

  read(key) {
    try {
      return this.storage.getItem(key);
    } catch {
      return null;
    }
  }

  write(key, value) {
    try {
      this.storage.setItem(key, value);
      return true;
    } catch {
      return false;
    }
  }

  get theme() {
    const t = this.read(KEYS.theme);
    return THEMES.includes(t) ? t : DEFAULTS.theme;
  }
  set theme(t) {
    if (THEMES.includes(t)) this.write(KEYS.theme, t);
  }

  get refreshSeconds() {
    return intIn(this.read(KEYS.refreshSeconds), 1, 3600, DEFAULTS.refreshSeconds);
  }
  set refreshSeconds(n) {
    this.write(KEYS.refreshSeconds, String(intIn(String(n), 1, 3600, DEFAULTS.refreshSeconds)));
  }

  get rowCap() {
    return intIn(this.read(KEYS.rowCap), 1, 100000, DEFAULTS.rowCap);
  }
  set rowCap(n) {
    this.write(KEYS.rowCap, String(intIn(String(n), 1, 100000, DEFAULTS.rowCap)));
  }

  get history() {
    try {
      const list = JSON.parse(this.read(KEYS.history) ?? '[]');
      return Array.isArray(list) ? list.filter((q) => typeof q === 'string' && q.trim() !== '').slice(0, HISTORY_LIMIT) : [];
    } catch {
      return [];
    }
  }

  // The newest first, without repeats.
  remember(query) {
    const text = query.trim();
    if (text === '') return;
    const list = [text, ...this.history.filter((q) => q !== text)].slice(0, HISTORY_LIMIT);
    // A full storage drops the oldest entries rather than the new one.
    for (let n = list.length; n > 0; n = Math.floor(n / 2)) {
      if (this.write(KEYS.history, JSON.stringify(list.slice(0, n)))) return;
    }
  }

  clearHistory() {
    try {
      this.storage.removeItem(KEYS.history);
    } catch {
      // Nothing stored.
    }
  }
}
