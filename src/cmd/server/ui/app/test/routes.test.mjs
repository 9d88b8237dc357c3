import { test } from 'node:test';
import assert from 'node:assert/strict';
import { resolve, afterSignIn, isInsecureOrigin } from '../src/lib/routes.js';

test('routing with and without a token', () => {
  const cases = [
    // path, search, token, view, redirect
    ['/', '', false, 'login', '/login'],
    ['/queries', '', false, 'login', '/login?next=%2Fqueries'],
    ['/settings/', '', false, 'login', '/login?next=%2Fsettings'],
    ['/login', '', false, 'login', null],
    ['/login', '?next=%2Fqueries', true, 'queries', '/queries'],
    ['/login', '', true, 'dashboard', '/'],
    ['/', '', true, 'dashboard', null],
    ['/queries', '', true, 'queries', null],
    ['/nope', '', false, 'not-found', null],
    ['/nope', '', true, 'not-found', null],
    ['/dist', '', true, 'not-found', null],
    // Only our own views are destinations.
    ['/login', '?next=//evil.example/x', true, 'dashboard', '/'],
    ['/login', '?next=https%3A%2F%2Fevil.example', true, 'dashboard', '/'],
    ['/login', '?next=%2Flogin', true, 'dashboard', '/'],
    ['/login', '?next=__proto__', true, 'dashboard', '/'],
    ['/constructor', '', true, 'not-found', null],
  ];
  for (const [path, search, token, view, redirect] of cases) {
    const got = resolve(path, search, token);
    assert.deepEqual([got.route.view, got.redirect], [view, redirect], `${path}${search} token=${token}`);
  }
});

test('the destination after sign-in is the view asked for, else the dashboard', () => {
  assert.equal(afterSignIn('?next=%2Fsettings'), '/settings');
  assert.equal(afterSignIn(''), '/');
  assert.equal(afterSignIn('?next=%2Fnope'), '/');
});

test('plain HTTP off this machine is insecure', () => {
  const cases = [
    ['http:', 'localhost', false],
    ['http:', '127.0.0.1', false],
    ['http:', '127.1.2.3', false],
    ['http:', '[::1]', false],
    ['http:', 'app.localhost', false],
    ['https:', 'db.example.com', false],
    ['http:', 'db.example.com', true],
    ['http:', '10.0.0.7', true],
    ['http:', '127.0.0.1.nip.io', true],
  ];
  for (const [protocol, host, insecure] of cases) assert.equal(isInsecureOrigin(protocol, host), insecure, `${protocol}//${host}`);
});
