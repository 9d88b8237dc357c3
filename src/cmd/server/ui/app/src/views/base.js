import { LitElement } from 'lit';

// The views render into the page itself rather than a shadow root, so that the one style sheet
// and the editor's styles reach them.
export class LightElement extends LitElement {
  createRenderRoot() {
    return this;
  }
}
