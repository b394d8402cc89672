// The Inbox page keeps its state in the address: q, sort, in, skipped, and f and r for the chosen
// release.
import type { InboxFilter } from '../player/inbox-memory';

export interface InboxAddress extends InboxFilter {
  /** The chosen release; r may be empty (a folder's loose files). */
  chosen: { folder: string; key: string } | null;
}

export function readAddress(params: URLSearchParams): InboxAddress {
  const sort = params.get('sort');
  const f = params.get('f');
  const r = params.get('r');
  return {
    q: params.get('q') || null,
    sort: sort === 'name' || sort === 'year' ? sort : 'newest',
    folder: params.get('in') || null,
    skipped: params.has('skipped'),
    chosen: f !== null && r !== null ? { folder: f, key: r } : null
  };
}

/** The address with the named members replaced; null removes one, the others stay. */
export function withParams(url: URL, changes: Record<string, string | null>): string {
  const params = new URLSearchParams(url.search);
  for (const [name, value] of Object.entries(changes)) {
    if (value === null) params.delete(name);
    else params.set(name, value);
  }
  const text = params.toString();
  return `${url.pathname}${text === '' ? '' : `?${text}`}`;
}
