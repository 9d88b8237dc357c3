// The application's views by path. Views that show the server's data need a token; without one
// they send the user to /login, which brings them back after signing in.
export const ROUTES = {
  '/': { view: 'dashboard', title: 'Dashboard', needsToken: true },
  '/login': { view: 'login', title: 'Sign in', needsToken: false },
  '/queries': { view: 'queries', title: 'Queries', needsToken: true },
  '/settings': { view: 'settings', title: 'Settings', needsToken: true },
};
export const NOT_FOUND = { view: 'not-found', title: 'Page not found', needsToken: false };

// Only a path of ours may be a destination after sign-in: never another origin ("//host"), never
// the login view itself.
export function safeNext(next) {
  if (typeof next !== 'string' || !Object.hasOwn(ROUTES, next) || next === '/login') return '/';
  return next;
}

// Where a path leads: { route, redirect } with redirect a path (and search) to replace the
// location with, or null when the route is shown.
export function resolve(pathname, search, hasToken) {
  const path = pathname.length > 1 ? pathname.replace(/\/+$/, '') : pathname;
  const route = Object.hasOwn(ROUTES, path) ? ROUTES[path] : NOT_FOUND;
  if (route.needsToken && !hasToken) {
    const next = path === '/' ? '' : `?next=${encodeURIComponent(path)}`;
    return { route: ROUTES['/login'], redirect: `/login${next}` };
  }
  if (route === ROUTES['/login'] && hasToken) {
    const next = new URLSearchParams(search).get('next');
    return { route: ROUTES[safeNext(next)], redirect: safeNext(next) };
  }
  return { route, redirect: null };
}

// The destination after a successful sign-in.
export function afterSignIn(search) {
  return safeNext(new URLSearchParams(search).get('next'));
}

// Plain HTTP to anything but this machine sends the token in clear.
export function isInsecureOrigin(protocol, hostname) {
  if (protocol !== 'http:') return false;
  const host = hostname.replace(/^\[|\]$/g, '');
  return !(host === 'localhost' || host.endsWith('.localhost') || /^127\.\d+\.\d+\.\d+$/.test(host) || host === '::1');
}
