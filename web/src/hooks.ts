import type { Reroute } from '@sveltejs/kit';

// An address whose "%" escapes don't decode (/track/%ff) would stop the router itself; each "%"
// of it is then taken as it stands, so the page it names says what it can of it.
export const reroute: Reroute = ({ url }) => {
  try {
    decodeURI(url.pathname);
    return undefined;
  } catch {
    return url.pathname.replaceAll('%', '%25');
  }
};
