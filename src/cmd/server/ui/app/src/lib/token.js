// The API token lives in the tab's own storage only: it goes when the tab closes, and no other tab,
// URL or log ever sees it.
export const TOKEN_KEY = 'Korvala_apiToken';

export class TokenStore {
  // storage: a Storage (sessionStorage in the browser, a fake in tests). A storage that throws
  // (disabled, full) behaves as an empty one.
  constructor(storage) {
    this.storage = storage;
  }

  get() {
    try {
      const token = this.storage.getItem(TOKEN_KEY);
      return token ? token : null;
    } catch {
      return null;
    }
  }

  has() {
    return this.get() !== null;
  }

  set(token) {
    this.storage.setItem(TOKEN_KEY, token);
  }

  clear() {
    try {
      this.storage.removeItem(TOKEN_KEY);
    } catch {
      // Nothing to clear in a storage that cannot be read.
    }
  }
}
