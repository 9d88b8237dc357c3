// The management UI in a real browser against the real binary: Debian's Chromium driven by
// playwright-core, the server started with --with-ui on loopback, and a stand-in for the AI
// provider's chat-completions API on loopback as well.
//
//   KORVALA_BINARY=<korvala> KORVALA_UI_SIZES=<sizes.json> [KORVALA_SCREENSHOTS=<dir>] node --test ui.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const BINARY = process.env.KORVALA_BINARY;
const SIZES = process.env.KORVALA_UI_SIZES;
const SHOTS = process.env.KORVALA_SCREENSHOTS ?? join(process.cwd(), 'screenshots');
const CHROMIUM = process.env.KORVALA_CHROMIUM ?? '/usr/bin/chromium';
assert.ok(BINARY && SIZES, 'KORVALA_BINARY and KORVALA_UI_SIZES must be set');
mkdirSync(SHOTS, { recursive: true });

const ASSISTANT_QUERY = 'FROM e IN events WHERE e.type == "io.example.assistant" PROJECT INTO e';
const MARKUP = '<img src=x onerror="window.__injected = true">';

// ---- The server ----

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

class Korvala {
  static async start(token, extra = [], port = null) {
    const k = new Korvala();
    k.token = token;
    k.port = port ?? (await freePort());
    k.base = `http://127.0.0.1:${k.port}`;
    k.output = '';
    k.child = spawn(
      BINARY,
      ['run', `--api-token=${token}`, '--data-directory-temporary', '--http-enabled', '--https-enabled=false',
        `--http-port=${k.port}`, '--with-ui', ...extra],
      { stdio: ['ignore', 'pipe', 'pipe'] },
    );
    k.exited = new Promise((resolve) => k.child.on('exit', (code, signal) => resolve({ code, signal })));
    k.child.stdout.on('data', (d) => (k.output += d));
    k.child.stderr.on('data', (d) => (k.output += d));
    const deadline = Date.now() + 30000;
    for (;;) {
      if (k.child.exitCode !== null) throw new Error(`the server ended at start:\n${k.output}`);
      try {
        if ((await fetch(`${k.base}/api/v1/ping`)).ok) return k;
      } catch {
        // Not listening yet.
      }
      if (Date.now() > deadline) throw new Error(`the server did not answer:\n${k.output}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async call(method, path, body) {
    const r = await fetch(`${this.base}/api/v1${path}`, {
      method,
      headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, text: await r.text() };
  }

  async writeEvents(events) {
    const r = await this.call('POST', '/write-events', {
      events: events.map((e) => ({ source: 'https://ui.test.example', subject: '/ui', type: 'io.example.noted', ...e })),
    });
    assert.equal(r.status, 200, r.text);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGINT');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

// ---- The stand-in for the chat-completions API ----

// Answers a plausibility request with 0.1 for prompts about the weather and 0.9 otherwise, and a
// query request with ASSISTANT_QUERY.
function startModel() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const request = JSON.parse(body);
      requests.push(request);
      const last = request.messages.at(-1).content;
      const content =
        request.response_format?.json_schema?.name === 'OstrelPlausibility'
          ? { plausibility: /weather/i.test(last) ? 0.1 : 0.9 }
          : { query: ASSISTANT_QUERY };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: JSON.stringify(content) } }] }));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, requests, port: server.address().port })));
}

// ---- The browser ----

let browser;
let plain; // the server without an AI model
let model;
let assisted; // the server with the stand-in model
const consoleErrors = [];
// Console errors that a step expects: the browser reports every refused request ("Failed to load
// resource: ... status of 401") and every refused connection.
let expected = [];
const statuses = (...codes) => codes.map((c) => new RegExp(`status of ${c}`));

before(async () => {
  // "korvala.test" is the loopback server under a name that is not loopback, as another machine would reach it.
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP korvala.test 127.0.0.1'],
  });
  plain = await Korvala.start('token-of-the-plain-server');
});

after(async () => {
  await browser?.close();
  await plain?.stop();
  await assisted?.stop();
  model?.server.close();
});

// A fresh context (no storage) with a page whose requests and console are recorded.
async function openPage(viewport = { width: 1280, height: 860 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push({ event: 'request', url: r.url(), headers: r.headers() }));
  page.on('requestfinished', (r) => requests.push({ event: 'finished', url: r.url(), headers: r.headers() }));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (expected.some((re) => re.test(m.text()))) return;
    consoleErrors.push(`${page.url()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  return { context, page, requests };
}

async function signIn(page, server, token = server.token) {
  await page.goto(`${server.base}/login`);
  await page.getByLabel('API token').fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

const stored = (page) => page.evaluate(() => ({ session: { ...sessionStorage }, local: { ...localStorage } }));

// The text as the editor shows it, one element per line (short texts are drawn whole).
function editorText(page) {
  return page.locator('.editor-host .cm-content').evaluate((el) =>
    [...el.querySelectorAll('.cm-line')].map((line) => line.textContent).join('\n'),
  );
}

async function setEditor(page, text) {
  await page.locator('.editor-host .cm-content').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(text);
  assert.equal(await editorText(page), text);
}

// Replaces the whole text as a user does, by typing over the selection (the browser's own editing
// would then leave a style attribute, which the page's policy refuses with a console error).
async function typeOver(page, text) {
  await page.locator('.editor-host .cm-content').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(text);
  assert.equal(await editorText(page), text);
}

async function shoot(page, name) {
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

// The results panel's one state: its name, and the texts of its status or alert.
async function resultState(page) {
  const panel = page.locator('.results-panel');
  return {
    state: await panel.getAttribute('data-state'),
    status: await panel.locator('[data-result-status]').allInnerTexts(),
    alerts: await panel.getByRole('alert').count(),
    rows: await panel.locator('korvala-result-rows table, korvala-result-rows ol').count(),
  };
}

// What reaches past the page's width other than inside an element that scrolls sideways, and the
// header's controls that stand outside the header.
function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const name = (el) => `${el.tagName.toLowerCase()}${el.className ? `.${String(el.className).trim().split(/\s+/).join('.')}` : ''}`;
    const found = [];
    if (document.documentElement.scrollWidth > width) found.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    for (const el of document.body.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || (r.left >= -0.5 && r.right <= width + 0.5)) continue;
      let scroller = el.parentElement;
      while (scroller && !/^(auto|scroll)$/.test(getComputedStyle(scroller).overflowX)) scroller = scroller.parentElement;
      if (!scroller) found.push(`${name(el)} spans ${Math.round(r.left)}..${Math.round(r.right)} px`);
    }
    const header = document.querySelector('.topbar')?.getBoundingClientRect();
    for (const el of document.querySelectorAll('.topbar a, .topbar button')) {
      const r = el.getBoundingClientRect();
      if (r.left < header.left || r.right > header.right || r.top < header.top || r.bottom > header.bottom) {
        found.push(`${name(el)} "${el.textContent.trim()}" is outside the header`);
      }
    }
    return { width, found };
  });
}

const metric = (page, name) =>
  page.evaluate((n) => performance.getEntriesByName(n).at(-1)?.startTime ?? null, name);

// ---- The tests, in the order the shared servers' state builds up ----

test('the built files stay within budget and the editor is a lazy chunk', () => {
  const sizes = JSON.parse(readFileSync(SIZES, 'utf8'));
  assert.ok(sizes.totalGzip <= 400 * 1024, `${sizes.totalGzip} bytes gzipped`);
  assert.ok(sizes.editorChunks.length > 0);
  for (const chunk of sizes.editorChunks) assert.ok(!sizes.firstLoad.includes(chunk), chunk);
  console.log(`# sizes (gzip): ${sizes.files.map((f) => `${f.path} ${f.gzip}`).join(', ')}; total ${sizes.totalGzip}`);
});

test('without a token every view leads to the sign-in, and a wrong token is refused', async () => {
  const { context, page } = await openPage();
  await page.goto(`${plain.base}/`);
  await page.waitForURL(`${plain.base}/login`);
  assert.equal(await page.title(), 'Sign in · Korvala');
  await page.goto(`${plain.base}/queries`);
  await page.waitForURL(`${plain.base}/login?next=%2Fqueries`);
  await shoot(page, 'login');

  expected = statuses(401);
  await page.getByLabel('API token').fill('not-the-token');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('alert').filter({ hasText: 'not valid' }).waitFor();
  expected = [];
  assert.deepEqual((await stored(page)).session, {});
  assert.equal(new URL(page.url()).pathname, '/login');

  // The right token brings the user back to the view asked for.
  await page.getByLabel('API token').fill(plain.token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL(`${plain.base}/queries`);
  await page.getByRole('heading', { name: 'Queries' }).waitFor();
  assert.equal(await page.getByText('plain HTTP from another machine').count(), 0);

  // The same page reached over plain HTTP by a name that is not loopback warns before sign-in.
  await page.goto(`http://korvala.test:${plain.port}/login`);
  await page.getByText('plain HTTP from another machine').waitFor();
  await shoot(page, 'login-insecure');
  await context.close();
});

test('signed in: the dashboard from ping and health, the token only in the tab and the bearer header', async () => {
  const { context, page, requests } = await openPage();
  await signIn(page, plain);
  await page.waitForURL(`${plain.base}/`);
  await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
  // A busy machine may push the server's CPU check to "warn".
  await page.locator('[data-health-status]').filter({ hasText: /^(pass|warn)$/ }).waitFor();
  assert.equal(await page.title(), 'Dashboard · Korvala');
  assert.equal(await page.locator('[data-operation-mode]').innerText(), 'read-write');
  assert.match(await page.locator('[data-ping]').innerText(), /^\d+\.\d ms$/);
  assert.match(await page.locator('.tile').filter({ has: page.locator('[data-ping]') }).innerText(), /^Round trip\n/i);
  assert.equal(await page.locator('tr[data-check="store:eventCount"] td.num').innerText(), '0');
  assert.match(await page.locator('tr[data-check="system:diskRemaining"] td.num').innerText(), /(GiB|MiB|TiB)$/);
  assert.equal(await page.locator('tr[data-check]').count(), 16);

  const s = await stored(page);
  assert.deepEqual(s.session, { Korvala_apiToken: plain.token });
  assert.ok(!JSON.stringify(s.local).includes(plain.token));
  const api = requests.filter((r) => r.event === 'request' && new URL(r.url).pathname.startsWith('/api/'));
  const called = new Set(api.map((r) => new URL(r.url).pathname));
  assert.ok(called.has('/api/v1/ping') && called.has('/api/v1/health') && called.has('/api/v1/verify-api-token'), [...called].join());
  for (const r of api) assert.equal(r.headers.authorization, `Bearer ${plain.token}`, r.url);
  assert.equal(new URL(api.find((r) => r.url.includes('/health')).url).search, '?format=rfc');
  // The ping is timed alone: it goes once the health request has been answered.
  const events = requests.map((r) => `${r.event} ${new URL(r.url).pathname}`);
  const healthDone = events.indexOf('finished /api/v1/health');
  assert.ok(healthDone >= 0 && healthDone < events.indexOf('request /api/v1/ping'), events.join());
  for (const r of requests) assert.ok(!r.url.includes(plain.token), r.url);
  // Neither the login nor the dashboard loaded the editor.
  const sizes = JSON.parse(readFileSync(SIZES, 'utf8'));
  const loaded = (chunk) => requests.some((r) => new URL(r.url).pathname === chunk);
  for (const chunk of sizes.editorChunks) assert.ok(!loaded(chunk), `${chunk} before the query view`);
  await shoot(page, 'dashboard');

  await page.getByRole('link', { name: 'Queries' }).click();
  await page.locator('.editor-host .cm-content').waitFor();
  assert.ok(sizes.editorChunks.some(loaded));
  await page.getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
  assert.equal(await page.title(), 'Settings · Korvala');
  await shoot(page, 'settings');

  // An unknown path is the application's own view; a new context knows no token.
  await page.goto(`${plain.base}/no/such/page`);
  await page.getByRole('heading', { name: 'Page not found' }).waitFor();
  assert.equal(await page.title(), 'Page not found · Korvala');
  await shoot(page, 'not-found');
  const other = await openPage();
  await other.page.goto(`${plain.base}/settings`);
  await other.page.waitForURL(`${plain.base}/login?next=%2Fsettings`);
  assert.deepEqual((await stored(other.page)).session, {});
  await other.context.close();

  await page.goto(`${plain.base}/`);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.waitForURL(`${plain.base}/login`);
  assert.deepEqual((await stored(page)).session, {});
  await context.close();
});

test('queries: rows as a table, markup as text, errors marked, format, no assistant without a model', async () => {
  await plain.writeEvents([{ data: { note: MARKUP, n: 1 } }]);
  const { context, page } = await openPage();
  await signIn(page, plain);
  await page.waitForURL(`${plain.base}/`);
  await page.goto(`${plain.base}/queries`);
  await page.locator('.editor-host .cm-content').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Generate' }).count(), 0);
  assert.equal(await page.getByLabel('Ask the assistant').count(), 0);

  assert.deepEqual(await resultState(page), { state: 'idle', status: ['Run a query to see its rows here.'], alerts: 0, rows: 0 });
  await typeOver(page, 'FROM e IN events PROJECT INTO e');
  await page.keyboard.press('Control+Enter');
  const table = page.locator('table[data-results="table"]');
  await table.waitFor();
  await page.locator('[data-row-count]').filter({ hasText: /^1 row in / }).waitFor();
  const done = await resultState(page);
  assert.equal(done.state, 'done');
  assert.match(done.status[0], /^1 row in \d+ ms$/);
  assert.deepEqual([done.alerts, done.rows], [0, 1]);
  const headers = await table.locator('thead th').allInnerTexts();
  for (const key of ['data', 'id', 'subject', 'type']) assert.ok(headers.includes(key), headers.join());
  const dataCell = table.locator('tbody td').nth(1 + headers.slice(1).indexOf('data'));
  assert.equal(await dataCell.innerText(), JSON.stringify({ n: 1, note: MARKUP }));
  assert.equal(await page.locator('.results img').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected ?? null), null);
  await shoot(page, 'queries');

  // Rows that are not records are shown as JSON, one per line.
  await setEditor(page, 'FROM e IN events PROJECT INTO [e.data.n, e.data.note]');
  await page.keyboard.press('Control+Enter');
  const json = page.locator('ol[data-results="json"] li');
  await json.first().waitFor();
  assert.deepEqual(await json.allInnerTexts(), [JSON.stringify([1, MARKUP])]);

  // The export of the rows as an HTML report escapes them too.
  await page.getByText('Export').click();
  await page.getByLabel('As').selectOption('html');
  const exported = page.locator('.export-host .cm-content');
  await exported.filter({ hasText: '<!DOCTYPE html>' }).waitFor();
  const report = await exported.innerText();
  assert.ok(report.includes('&lt;img src=x onerror='), report);
  assert.ok(!report.includes('<img'), report);

  // An error of the query: the error alone in the panel (no count, no rows of the run before), and
  // the editor marks the token, also a character the lexer cannot read.
  for (const [query, token] of [['PROJECT INTO e', 'PROJECT'], ['FROM e IN events WHERE e.data.n == $ PROJECT INTO e', '$']]) {
    await typeOver(page, query);
    await page.getByRole('button', { name: 'Run' }).click();
    await page.locator('.results-panel[data-state="query-error"]').waitFor();
    const failed = await resultState(page);
    assert.deepEqual([failed.alerts, failed.rows, failed.status.length], [1, 0, 1], query);
    assert.doesNotMatch(failed.status[0], /rows? in/, query);
    const mark = page.locator('.cm-lintRange-error');
    assert.equal(await mark.innerText(), token);
    assert.ok((await mark.boundingBox()).width >= 5, `the mark of ${token} is visible`);
  }
  await shoot(page, 'queries-lexer-error');

  // A server that fails the run: its message alone.
  expected = statuses(500);
  await page.route('**/api/v1/run-ostrel-query', (route) => route.fulfill({ status: 500, body: 'the store is broken' }));
  await typeOver(page, 'FROM e IN events PROJECT INTO e');
  await page.getByRole('button', { name: 'Run' }).click();
  await page.locator('.results-panel[data-state="failed"]').waitFor();
  assert.deepEqual(await resultState(page), { state: 'failed', status: ['the store is broken'], alerts: 1, rows: 0 });
  await page.unroute('**/api/v1/run-ostrel-query');
  expected = [];

  // Format, and its error mark two lines down from a trimmed start.
  await setEditor(page, 'from e in events project into e');
  await page.getByRole('button', { name: 'Format' }).click();
  await page.locator('.editor-host .cm-line').nth(1).waitFor();
  assert.equal(await editorText(page), 'FROM e IN events\n\tPROJECT INTO e');
  // A failed Format leaves no rows of an earlier run standing.
  await page.getByRole('button', { name: 'Run' }).click();
  await page.locator('.results-panel[data-state="done"]').waitFor();
  expected = statuses(400);
  await setEditor(page, '\n\n  FROM e IN events\nWHERE\nPROJECT INTO e');
  await page.getByRole('button', { name: 'Format' }).click();
  await page.locator('.cm-lintRange-error').waitFor();
  expected = [];
  assert.equal(await page.locator('.cm-lintRange-error').innerText(), 'PROJECT');
  assert.equal(await editorText(page), '\n\n  FROM e IN events\nWHERE\nPROJECT INTO e');
  const afterFormat = await resultState(page);
  assert.deepEqual([afterFormat.state, afterFormat.alerts, afterFormat.rows], ['query-error', 1, 0]);
  await shoot(page, 'queries-error');
  await context.close();
});

test('many rows: the first thousand shown, all counted; Stop ends the evaluation', async () => {
  for (let i = 0; i < 10; i++) {
    await plain.writeEvents(Array.from({ length: 1000 }, (_, j) => ({ data: { n: i * 1000 + j } })));
  }
  const { context, page } = await openPage();
  await signIn(page, plain);
  await page.waitForURL(`${plain.base}/`);
  await page.goto(`${plain.base}/queries`);
  await setEditor(page, 'FROM e IN events PROJECT INTO e');
  await page.getByRole('button', { name: 'Run' }).click();
  await page.locator('[data-row-count]').filter({ hasText: /^10,001 rows in / }).waitFor({ timeout: 30000 });
  await page.locator('.capped').filter({ hasText: 'showing the first 1,000' }).waitFor();
  assert.equal(await page.locator('table[data-results="table"] tbody tr').count(), 1000);
  const run = await metric(page, 'korvala:run');
  const first = await metric(page, 'korvala:first-row');
  const last = await metric(page, 'korvala:last-row');
  console.log(`# 10,001 rows: first row shown after ${(first - run).toFixed(0)} ms, last after ${(last - run).toFixed(0)} ms`);

  // A cross product of 10,001² rows: Stop ends it, and a write gets through at once afterwards.
  await setEditor(page, 'FROM a IN events FROM b IN events PROJECT INTO { a: a.id, b: b.id }');
  await page.getByRole('button', { name: 'Run' }).click();
  await page.locator('[data-row-count]').filter({ hasText: /so far/ }).waitFor();
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.locator('.results-panel[data-state="stopped"]').waitFor();
  const stopped = await resultState(page);
  assert.match(stopped.status[0], /^Stopped after [\d,]+ rows? in /);
  assert.equal(stopped.alerts, 0);
  assert.ok(await page.getByRole('button', { name: 'Run' }).isEnabled());
  const started = Date.now();
  await plain.writeEvents([{ data: { after: 'stop' } }]);
  assert.ok(Date.now() - started < 3000, `the write took ${Date.now() - started} ms`);
  await context.close();
});

test('the dashboard shows health within a second, and warns in read-only mode', async () => {
  const times = [];
  for (let i = 0; i < 3; i++) {
    const { context, page } = await openPage();
    await context.addInitScript((t) => sessionStorage.setItem('Korvala_apiToken', t), plain.token);
    await page.goto(`${plain.base}/`);
    await page.locator('[data-health-status]').filter({ hasText: /pass|warn/ }).waitFor();
    times.push(await metric(page, 'korvala:health-shown'));
    await context.close();
  }
  console.log(`# dashboard first render (navigation start to health shown): ${times.map((t) => t.toFixed(0)).join(', ')} ms`);
  assert.ok(Math.min(...times) < 1000, times.join());

  assert.equal((await plain.call('POST', '/put-into-read-only-mode')).status, 200);
  const { context, page } = await openPage();
  await context.addInitScript((t) => sessionStorage.setItem('Korvala_apiToken', t), plain.token);
  await page.goto(`${plain.base}/`);
  await page.locator('[data-mode-warning]').filter({ hasText: 'read-only mode' }).waitFor();
  assert.equal(await page.locator('[data-health-status]').innerText(), 'warn');
  assert.equal(await page.locator('[data-operation-mode]').innerText(), 'read-only');
  await page.evaluate(() => localStorage.setItem('Korvala_theme', 'dark'));
  await page.reload();
  await page.locator('[data-mode-warning]').waitFor();
  await shoot(page, 'dashboard-read-only-dark');
  await context.close();
});

test('the assistant: a query from the model lands in the editor; an implausible request is explained', async () => {
  model = await startModel();
  assisted = await Korvala.start('token-of-the-assisted-server', [
    '--ai-model=openai-gpt-4o',
    '--ai-option=token=model-token',
    `--ai-option=endpoint=http://127.0.0.1:${model.port}/v1/chat/completions`,
  ]);
  const { context, page } = await openPage();
  await signIn(page, assisted);
  await page.waitForURL(`${assisted.base}/`);
  await page.goto(`${assisted.base}/queries`);
  await page.getByRole('button', { name: 'Generate' }).waitFor();
  await page.getByLabel('Ask the assistant').fill('All assistant events');
  await page.getByRole('button', { name: 'Generate' }).click();
  await page.getByRole('button', { name: 'Use in editor' }).click();
  assert.equal(await editorText(page), ASSISTANT_QUERY);

  expected = statuses(409);
  await page.getByLabel('Ask the assistant').fill('What is the weather tomorrow?');
  await page.getByRole('button', { name: 'Generate' }).click();
  await page.locator('.chat-error').filter({ hasText: 'does not read like a question' }).waitFor();
  expected = [];
  // The second request carried the first exchange as its history.
  const last = model.requests.filter((r) => r.response_format.json_schema.name !== 'OstrelPlausibility').at(-1);
  const roles = last.messages.map((m) => m.role);
  assert.deepEqual(roles, ['developer', 'user', 'assistant', 'user']);
  assert.equal(last.messages[2].content, ASSISTANT_QUERY);
  await shoot(page, 'queries-assistant');
  await context.close();
});

test('the dashboard refreshes on its interval, and a hidden tab asks nothing', async () => {
  const { context, page, requests } = await openPage();
  await context.addInitScript((t) => {
    sessionStorage.setItem('Korvala_apiToken', t);
    localStorage.setItem('Korvala_refreshInterval', '1');
  }, plain.token);
  await page.goto(`${plain.base}/`);
  await page.locator('[data-health-status]').filter({ hasText: /pass|warn/ }).waitFor();
  const healthCalls = () => requests.filter((r) => r.event === 'request' && new URL(r.url).pathname === '/api/v1/health').length;
  const visibility = (hidden) =>
    page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
  let n = healthCalls();
  await page.waitForTimeout(2500);
  assert.ok(healthCalls() - n >= 2, `${healthCalls() - n} refreshes in 2.5 s`);
  await visibility(true);
  await page.waitForTimeout(300); // a refresh already under way may still land
  n = healthCalls();
  await page.waitForTimeout(2500);
  assert.equal(healthCalls() - n, 0);
  await visibility(false);
  await page.waitForTimeout(300);
  assert.equal(healthCalls() - n, 1, 'a tab shown again refreshes at once');
  await context.close();
});

test('a restart with another token sends a signed-in tab to the sign-in', async () => {
  const { context, page } = await openPage();
  await context.addInitScript(() => localStorage.setItem('Korvala_refreshInterval', '1'));
  await signIn(page, plain);
  await page.waitForURL(`${plain.base}/`);
  await page.locator('[data-health-status]').filter({ hasText: /pass|warn/ }).waitFor();
  const port = plain.port;
  expected = [...statuses(401), /ERR_CONNECTION_REFUSED/];
  await plain.stop();
  plain = await Korvala.start('the-new-token', [], port);
  expected = [...statuses(401), /ERR_CONNECTION_REFUSED/];
  await page.waitForURL(`${plain.base}/login`, { timeout: 10000 });
  expected = [];
  assert.deepEqual((await stored(page)).session, {});
  await context.close();
});

test('an editor chunk that fails to load reloads the page once, then says so', async () => {
  const sizes = JSON.parse(readFileSync(SIZES, 'utf8'));
  const { context, page } = await openPage();
  await context.addInitScript((t) => sessionStorage.setItem('Korvala_apiToken', t), plain.token);
  let refused = 0;
  await page.route(
    (url) => sizes.editorChunks.includes(url.pathname),
    (route) => {
      refused += 1;
      return route.abort();
    },
  );
  let loads = 0;
  page.on('request', (r) => {
    if (r.resourceType() === 'document') loads += 1;
  });
  expected = [/ERR_FAILED/];
  await page.goto(`${plain.base}/queries`);
  await page.getByRole('alert').filter({ hasText: 'could not be loaded' }).waitFor();
  expected = [];
  assert.equal(loads, 2);
  assert.equal(refused, 2);
  await context.close();
});

test('from a phone to a wide screen nothing overflows sideways, and "Sign out" stays in the header', async () => {
  await plain.writeEvents([{ data: { note: 'a note that makes its column wide '.repeat(8), n: 1 } }]);
  // The named sizes leave screenshots: a phone's and a laptop's.
  const screens = [
    [360, 740, ''],
    [390, 844, 'phone'],
    [1440, 900, 'wide'],
    [1920, 1080, ''],
  ];
  for (const [width, height, name] of screens) {
    const check = async (page, view) => {
      const { width: shown, found } = await overflowing(page);
      assert.equal(shown, width);
      assert.deepEqual(found, [], `${view} at ${width} px`);
      if (name) await shoot(page, `${name}-${view}`);
    };
    const { context, page } = await openPage({ width, height });
    await page.goto(`${plain.base}/login`);
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await check(page, 'login');
    await signIn(page, plain);
    await page.locator('[data-health-status]').filter({ hasText: /^(pass|warn)$/ }).waitFor();
    await check(page, 'dashboard');
    await page.getByRole('link', { name: 'Queries' }).click();
    await page.locator('.editor-host .cm-content').waitFor();
    await typeOver(page, 'FROM e IN events WHERE e.data.n == 1 PROJECT INTO e');
    await page.getByRole('button', { name: 'Run' }).click();
    await page.locator('.results-panel[data-state="done"]').waitFor();
    await check(page, 'queries');
    await typeOver(page, 'FROM e IN events WHERE e.data.n == $ PROJECT INTO e');
    await page.getByRole('button', { name: 'Run' }).click();
    await page.locator('.results-panel[data-state="query-error"]').waitFor();
    await check(page, 'queries-error');
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await check(page, 'settings');
    await context.close();

    const other = await openPage({ width, height });
    await other.context.addInitScript((t) => sessionStorage.setItem('Korvala_apiToken', t), assisted.token);
    await other.page.goto(`${assisted.base}/queries`);
    await other.page.getByRole('button', { name: 'Generate' }).waitFor();
    await check(other.page, 'queries-assistant');
    await other.context.close();
  }
});

test('no console errors on any page', () => {
  assert.deepEqual(consoleErrors, []);
});
