import { html } from 'lit';
import { LightElement } from './base.js';
import { api, navigate } from '../services.js';
import { afterSignIn, isInsecureOrigin } from '../lib/routes.js';

export class LoginView extends LightElement {
  static properties = { error: { state: true }, busy: { state: true } };

  constructor() {
    super();
    this.error = '';
    this.busy = false;
  }

  async submit(event) {
    event.preventDefault();
    const input = this.querySelector('#api-token');
    const token = input.value;
    if (token === '') {
      this.error = 'Enter the API token the server was started with.';
      return;
    }
    this.busy = true;
    this.error = '';
    const result = await api.signIn(token);
    this.busy = false;
    if (result.ok) {
      input.value = '';
      navigate(afterSignIn(location.search), { replace: true });
    } else {
      this.error = result.message;
      input.select();
    }
  }

  render() {
    const insecure = isInsecureOrigin(location.protocol, location.hostname);
    return html`
      <section class="login-card">
        <img class="login-logo" src="/assets/icon.svg" alt="" width="56" height="56" />
        <h1>Sign in</h1>
        <p class="muted">Use the API token this server was started with. It is kept in this tab only and forgotten when the tab closes.</p>
        ${insecure
          ? html`<p class="warning" role="status">
              This page was loaded over plain HTTP from another machine: the token would travel unencrypted. Use HTTPS.
            </p>`
          : ''}
        <form @submit=${this.submit} novalidate>
          <label for="api-token">API token</label>
          <input id="api-token" name="api-token" type="password" autocomplete="off" spellcheck="false" required ?disabled=${this.busy} />
          ${this.error ? html`<p class="error" role="alert">${this.error}</p>` : ''}
          <button type="submit" class="primary" ?disabled=${this.busy}>Sign in</button>
        </form>
      </section>
    `;
  }
}
customElements.define('korvala-login', LoginView);
