import { html } from 'lit';
import { LightElement } from './base.js';

export class NotFoundView extends LightElement {
  render() {
    return html`
      <section class="not-found">
        <p class="code">404</p>
        <h1>Page not found</h1>
        <p class="muted">There is no page at <code>${location.pathname}</code>.</p>
        <p><a href="/" data-link>Go to the dashboard</a></p>
      </section>
    `;
  }
}
customElements.define('korvala-not-found', NotFoundView);
