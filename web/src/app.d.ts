// See the SvelteKit docs on app.d.ts for what these interfaces declare.
declare global {
  namespace App {}
}

export {};
