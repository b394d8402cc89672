import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The browser tests build a second client beside the real one (an upgrade from one build to the
// next): its output and SvelteKit's working folder then go elsewhere.
const out = process.env.MORVEL_WEB_OUT ?? 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  compilerOptions: { runes: true },
  kit: {
    // A single-page client: every unknown path gets index.html, which routes in the browser.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
    outDir: process.env.MORVEL_WEB_KIT ?? '.svelte-kit',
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
