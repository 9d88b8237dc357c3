import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Api } from '../src/lib/api.js';
import { TokenStore, TOKEN_KEY } from '../src/lib/token.js';
import { FakeStorage, BrokenStorage } from './fakes.mjs';

// A fetch that answers from a table by "METHOD path" and records every call.
function fakeFetch(answers) {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, init });
    const answer = answers[`${init.method} ${url}`];
    if (answer === undefined) throw new TypeError('Failed to fetch');
    return new Response(answer.body ?? '', { status: answer.status });
  };
  return { fetch, calls };
}

function setup(answers, stored = {}) {
  const storage = new FakeStorage(stored);
  const tokens = new TokenStore(storage);
  const { fetch, calls } = fakeFetch(answers);
  let unauthorized = 0;
  const api = new Api({ fetch, tokens, onUnauthorized: () => (unauthorized += 1) });
  return { api, storage, tokens, calls, unauthorized: () => unauthorized };
}

test('sign-in keeps the token only on 200', async () => {
  const cases = [
    [200, true, 'ok'],
    [401, false, 'unauthorized'],
    [503, false, 'unavailable'],
    [500, false, 'unexpected'],
    [undefined, false, 'unreachable'],
  ];
  for (const [status, ok, reason] of cases) {
    const answers = status === undefined ? {} : { 'POST /api/v1/verify-api-token': { status, body: '{}' } };
    const s = setup(answers);
    const got = await s.api.signIn('secret-token');
    assert.equal(got.ok, ok, `status ${status}`);
    if (!ok) assert.equal(got.reason, reason);
    assert.equal(s.storage.getItem(TOKEN_KEY), ok ? 'secret-token' : null, `status ${status}`);
    if (!ok) assert.ok(!got.message.includes('secret-token'));
    if (status !== undefined) {
      assert.equal(s.calls[0].init.headers.Authorization, 'Bearer secret-token');
      assert.ok(!s.calls[0].url.includes('secret-token'));
    }
    // A refused token does not count as a lost session.
    assert.equal(s.unauthorized(), 0);
  }
});

test('every call carries the stored token; a 401 clears it and reports once', async () => {
  const s = setup(
    {
      'GET /api/v1/ping': { status: 200, body: '{}' },
      'GET /api/v1/health?format=rfc': { status: 401, body: 'unauthorized\n' },
    },
    { [TOKEN_KEY]: 't0k' },
  );
  await s.api.ping();
  assert.equal(s.calls[0].init.headers.Authorization, 'Bearer t0k');
  await assert.rejects(s.api.health(), { status: 401 });
  assert.equal(s.tokens.get(), null);
  assert.equal(s.unauthorized(), 1);
  // Without a token nothing is sent as a bearer.
  await s.api.ping();
  assert.equal(s.calls[2].init.headers.Authorization, undefined);
});

test('sign-out clears the token', () => {
  const s = setup({}, { [TOKEN_KEY]: 'x' });
  s.api.signOut();
  assert.equal(s.storage.getItem(TOKEN_KEY), null);
});

test('a storage that throws reads as no token', () => {
  const tokens = new TokenStore(new BrokenStorage());
  assert.equal(tokens.get(), null);
  tokens.clear();
  assert.throws(() => tokens.set('x'));
});

test('health answers 500 with its document, which is shown', async () => {
  const doc = { status: 'fail', checks: {} };
  const s = setup({ 'GET /api/v1/health?format=rfc': { status: 500, body: JSON.stringify(doc) } }, { [TOKEN_KEY]: 't' });
  assert.deepEqual(await s.api.health(), { httpStatus: 500, doc });
  const bare = setup({ 'GET /api/v1/health?format=rfc': { status: 500, body: '\n' } }, { [TOKEN_KEY]: 't' });
  await assert.rejects(bare.api.health(), { status: 500 });
});

test('format: 200 gives the text, 400 JSON the place, plain text and others throw', async () => {
  const path = 'POST /api/v1/format-ostrel-query';
  const cases = [
    [{ status: 200, body: '{"formattedQuery":"FROM e IN events\\n\\tPROJECT INTO e"}' }, { formatted: 'FROM e IN events\n\tPROJECT INTO e' }],
    [{ status: 400, body: '{"error":"bad","startToken":{"line":1,"text":"PROJECT"}}' }, { error: 'bad', startToken: { line: 1, text: 'PROJECT' } }],
    [{ status: 400, body: '{"error":"unexpected <EOF>"}' }, { error: 'unexpected <EOF>', startToken: null }],
    [{ status: 400, body: 'empty query\n' }, 400],
    [{ status: 500, body: 'boom\n' }, 500],
    [{ status: 503, body: 'server is shutting down\n' }, 503],
  ];
  for (const [answer, want] of cases) {
    const s = setup({ [path]: answer }, { [TOKEN_KEY]: 't' });
    if (typeof want === 'number') await assert.rejects(s.api.formatQuery('q'), { status: want });
    else assert.deepEqual(await s.api.formatQuery('q'), want);
    assert.equal(s.calls[0].init.body, '{"query":"q"}');
  }
});

test('generate: the query, the refusal codes, and other failures', async () => {
  const path = 'POST /api/v1/generate-ostrel-query';
  const cases = [
    [{ status: 200, body: '{"query":"FROM e IN events PROJECT INTO e"}' }, { query: 'FROM e IN events PROJECT INTO e' }],
    [{ status: 409, body: '{"message":"plausibility score too low (0.300000)","error":"plausibility_too_low"}' },
      { code: 'plausibility_too_low', message: 'plausibility score too low (0.300000)' }],
    [{ status: 409, body: '{"message":"x","error":"query_error"}' }, { code: 'query_error', message: 'x' }],
    [{ status: 400, body: 'empty query\n' }, 400],
  ];
  for (const [answer, want] of cases) {
    const s = setup({ [path]: answer }, { [TOKEN_KEY]: 't' });
    const history = [{ role: 'human', content: 'hi', type: 'message' }];
    if (typeof want === 'number') await assert.rejects(s.api.generateQuery('p', history), { status: want });
    else assert.deepEqual(await s.api.generateQuery('p', history), want);
    assert.deepEqual(JSON.parse(s.calls[0].init.body), { prompt: 'p', history });
  }
});
