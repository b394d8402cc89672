// Copying a path: the clipboard when the page may use it, else a selected read-only field and the
// browser's copy command; when both fail the text stays selected for the user to copy.
export type CopyResult = 'copied' | 'selected';

export async function copyText(text: string, field: HTMLInputElement | null, clipboard: Clipboard | undefined): Promise<CopyResult> {
  try {
    if (clipboard) {
      await clipboard.writeText(text);
      return 'copied';
    }
  } catch {
    // Refused (a plain-HTTP address, a denied permission): fall back to the field.
  }
  if (!field) return 'selected';
  field.focus();
  field.select();
  try {
    return document.execCommand('copy') ? 'copied' : 'selected';
  } catch {
    return 'selected';
  }
}
