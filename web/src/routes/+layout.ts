// Rendered in the browser only: no server rendering, no prerendering.
export const ssr = false;
export const prerender = false;
