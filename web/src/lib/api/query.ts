// Addresses: every value that goes into a query or a path segment is encoded here.

export type QueryValue = string | number | boolean | null | undefined;
export type QueryRecord = Readonly<Record<string, QueryValue>>;

/** "?a=1&b=x" from a record; null and absent members are left out; nothing at all gives "". */
export function queryString(record: QueryRecord | undefined): string {
  if (!record) return '';
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(record)) {
    if (value === null || value === undefined) continue;
    params.append(key, String(value));
  }
  const text = params.toString();
  return text === '' ? '' : `?${text}`;
}

/** One path segment (an id, a genre code, a label tag), percent-encoded whatever it holds. */
export function segment(value: string): string {
  return encodeURIComponent(value);
}
