// The rules of the Settings page's fields: own codes, the styles text and label keys.
import type { Job, Style } from '../api/types';
import { countPhrase } from '../triage';

/** A genre or style code of the user's own: X and 1 to 3 capital letters or digits. */
export function isOwnCode(code: string): boolean {
  return /^X[A-Z0-9]{1,3}$/.test(code);
}

/** What a code field holds after typing: capitals, at most four characters. */
export function codeInput(text: string): string {
  return text.toUpperCase().slice(0, 4);
}

/** Marked invalid once more than the leading X is typed and it is not an own code. */
export function codeInvalid(code: string): boolean {
  return code.length > 1 && !isOwnCode(code);
}

/** "XLT Late, XMC MC" */
export function stylesText(styles: readonly Pick<Style, 'code' | 'name'>[]): string {
  return styles.map((s) => `${s.code} ${s.name}`).join(', ');
}

/** Each comma-separated part: its first word in capitals is the code, the other words the name. */
export function parseStyles(text: string): { code: string; name: string }[] {
  return text
    .split(',')
    .map((part) => part.trim().split(/\s+/).filter(Boolean))
    .filter((words) => words.length > 0)
    .map(([code, ...name]) => ({ code: code!.toUpperCase(), name: name.join(' ') }));
}

/** A label's shortcut key as stored: trimmed, lower case, none when blank. */
export function labelKey(text: string): string | null {
  const key = text.trim().toLowerCase();
  return key === '' ? null : key;
}

/** "12 library files" */
export function rewritePhrase(affected: number): string {
  return `${affected} library ${affected === 1 ? 'file' : 'files'}`;
}

export function rewriteQuestion(affected: number): { title: string; message: string; confirmLabel: string } {
  const phrase = rewritePhrase(affected);
  return {
    title: `Rewrite ${phrase}?`,
    message: `This changes what's written into ${phrase}. Tavernel rewrites their tags in the background.`,
    confirmLabel: `Rewrite ${phrase}`
  };
}

export function retagText(job: Pick<Job, 'status' | 'done' | 'total' | 'failed' | 'message'>): string {
  if (job.status === 'running') return `${job.done} of ${job.total} files`;
  if ((job.failed > 0 || job.status === 'failed') && job.message) return job.message;
  return `Done: ${countPhrase(job.done, 'file')} updated.`;
}
