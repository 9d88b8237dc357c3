// Every call the UI makes to the server goes through here, with the token as a bearer header and
// never anywhere else. A 401 once signed in means the token is no longer good (the server was
// restarted with another one): it is forgotten and the user signs in again.
export class ApiError extends Error {
  constructor(status, message, body = null) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

const BASE = '/api/v1';

async function textOf(response) {
  try {
    return (await response.text()).trim();
  } catch {
    return '';
  }
}

async function jsonOf(response) {
  const text = await textOf(response);
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export class Api {
  // fetch: the platform's fetch; tokens: a TokenStore; onUnauthorized: called after a 401 has
  // cleared the token.
  constructor({ fetch, tokens, onUnauthorized = () => {} }) {
    this.fetch = fetch;
    this.tokens = tokens;
    this.onUnauthorized = onUnauthorized;
  }

  async request(method, path, { body, signal, token } = {}) {
    const headers = {};
    const bearer = token ?? this.tokens.get();
    if (bearer) headers.Authorization = `Bearer ${bearer}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    let response;
    try {
      response = await this.fetch(`${BASE}${path}`, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal,
        cache: 'no-store',
        credentials: 'omit',
      });
    } catch (err) {
      if (err?.name === 'AbortError') throw err;
      throw new ApiError(0, 'The server did not answer.');
    }
    if (response.status === 401 && token === undefined) {
      this.tokens.clear();
      this.onUnauthorized();
      throw new ApiError(401, 'The token is no longer accepted. Sign in again.');
    }
    return response;
  }

  async failure(response) {
    if (response.status === 503) return new ApiError(503, 'The server is shutting down or not available.');
    const text = await textOf(response);
    return new ApiError(response.status, text || `The server answered ${response.status}.`);
  }

  // { ok: true } or { ok: false, reason, message }. Only a 200 proves the token: only then is it kept.
  async signIn(token) {
    let response;
    try {
      response = await this.request('POST', '/verify-api-token', { token });
    } catch {
      return { ok: false, reason: 'unreachable', message: 'The server did not answer. Is it running?' };
    }
    if (response.status === 200) {
      this.tokens.set(token);
      return { ok: true };
    }
    if (response.status === 401) return { ok: false, reason: 'unauthorized', message: 'This token is not valid for this server.' };
    if (response.status === 503) {
      return { ok: false, reason: 'unavailable', message: 'The server is shutting down. Try again once it is back.' };
    }
    return { ok: false, reason: 'unexpected', message: `The server answered ${response.status}.` };
  }

  signOut() {
    this.tokens.clear();
  }

  // The round trip in milliseconds.
  async ping(now = () => performance.now()) {
    const start = now();
    const response = await this.request('GET', '/ping');
    if (!response.ok) throw await this.failure(response);
    await response.text();
    return now() - start;
  }

  // A failing server answers 500 with the whole document, which is shown like any other.
  async health() {
    const response = await this.request('GET', '/health?format=rfc');
    if (response.status === 200 || response.status === 500) {
      const doc = await jsonOf(response);
      if (doc && typeof doc === 'object') return { httpStatus: response.status, doc };
      throw new ApiError(response.status, 'The health answer could not be read.');
    }
    throw await this.failure(response);
  }

  async uiSettings() {
    const response = await this.request('GET', '/ui-settings');
    if (!response.ok) throw await this.failure(response);
    const doc = await jsonOf(response);
    return { isOstrelAiEnabled: doc?.isOstrelAiEnabled === true };
  }

  // The response of a run, whose body is the NDJSON stream; a refusal throws.
  async runQuery(query, signal) {
    const response = await this.request('POST', '/run-ostrel-query', { body: { query }, signal });
    if (!response.ok) throw await this.failure(response);
    return response;
  }

  // { formatted } on 200; { error, startToken } for a query that does not parse; throws otherwise.
  async formatQuery(query) {
    const response = await this.request('POST', '/format-ostrel-query', { body: { query } });
    if (response.status === 200) {
      const doc = await jsonOf(response);
      if (typeof doc?.formattedQuery === 'string') return { formatted: doc.formattedQuery };
      throw new ApiError(200, 'The formatted query could not be read.');
    }
    if (response.status === 400) {
      const text = await textOf(response);
      let doc = null;
      try {
        doc = JSON.parse(text);
      } catch {
        // A plain-text refusal ("empty query").
      }
      if (doc && typeof doc.error === 'string') return { error: doc.error, startToken: doc.startToken ?? null };
      throw new ApiError(400, text || 'The query was refused.');
    }
    throw await this.failure(response);
  }

  // { query } or { code, message } for the refusals the assistant explains; throws otherwise.
  async generateQuery(prompt, history) {
    const response = await this.request('POST', '/generate-ostrel-query', { body: { prompt, history } });
    const doc = response.status === 200 || response.status === 409 || response.status === 503 ? await jsonOf(response) : null;
    if (response.status === 200 && typeof doc?.query === 'string') return { query: doc.query };
    if (doc && typeof doc.error === 'string') return { code: doc.error, message: String(doc.message ?? '') };
    if (response.status === 200) throw new ApiError(200, 'The answer could not be read.');
    throw await this.failure(response);
  }
}
