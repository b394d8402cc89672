import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  compilerOptions: { runes: true },
  kit: {
    // A single-page client: every unknown path gets index.html, which routes in the browser.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }),
    // Asset addresses start with "/" so that deep routes (/track/{id}) load the same files.
    paths: { relative: false },
    // The page registers the worker itself, once the window has loaded (see app.html).
    serviceWorker: { register: false },
    version: { pollInterval: 60 * 60 * 1000 },
    // One script and one style sheet: a first load over HTTP/1.1 (six connections, one of them the
    // event stream) then waits for no queue of small modules, and no second wave for the page's own.
    output: { bundleStrategy: 'single' }
  }
};

export default config;
