// The window's keyboard shortcuts (after the confirm dialog's own keys).
import type { PlayerKeys } from './stores/player';

/** Marks the search field that "/" focuses. */
export const SEARCH_ATTR = 'data-search-field';
/** Marks the element a page wants the keyboard to start from ("Skip to content"). */
export const MAIN_FOCUS_ATTR = 'data-main-focus';
/** Marks an element that handles ArrowUp and ArrowDown itself (a list with its own selection). */
export const OWN_ARROWS_ATTR = 'data-own-arrows';

/** The part of a key event's target that the shortcuts look at. */
export interface KeyTarget {
  tagName: string;
  isContentEditable?: boolean;
  closest(selector: string): unknown;
  blur?(): void;
}

export interface KeyContext {
  dialogOpen: boolean;
  player: PlayerKeys | null;
  /** Focuses the page's search field; false when it has none. */
  focusSearch?: () => boolean;
  /** Runs the Undo of the newest toast that offers one; false when none does. */
  undo?: () => boolean;
}

export type KeyEventLike = Pick<
  KeyboardEvent,
  'key' | 'code' | 'shiftKey' | 'metaKey' | 'ctrlKey' | 'altKey' | 'defaultPrevented' | 'preventDefault'
> & { target: unknown };

const ACTIVATABLE =
  'button, a[href], summary, label, select, [role="button"], [role="link"], [role="menuitem"], [role="tab"], [role="checkbox"], [role="option"], [role="switch"]';

function asTarget(target: unknown): KeyTarget | null {
  const t = target as Partial<KeyTarget> | null;
  return t && typeof t.tagName === 'string' && typeof t.closest === 'function' ? (t as KeyTarget) : null;
}

function isEditable(t: KeyTarget): boolean {
  return t.isContentEditable === true || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName.toUpperCase());
}

function focusSearchField(): boolean {
  const field = document.querySelector<HTMLElement>(`[${SEARCH_ATTR}]`);
  field?.focus();
  return field !== null;
}

/** Handles one keydown; true when it was one of ours (its default action is then prevented). */
export function handleGlobalKey(e: KeyEventLike, ctx: KeyContext): boolean {
  if (ctx.dialogOpen) return false;
  const target = asTarget(e.target);
  if (target && isEditable(target)) {
    if (e.key !== 'Escape') return false;
    target.blur?.();
    e.preventDefault();
    return true;
  }
  if (e.defaultPrevented) return false;
  // Command or Control with Z: the Undo of the toast showing, wherever the focus is outside a field.
  if ((e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'z') {
    const handled = ctx.undo?.() ?? false;
    if (handled) e.preventDefault();
    return handled;
  }
  if (e.metaKey || e.ctrlKey || e.altKey) return false;
  // Space and Enter on a button or link act on that element only.
  if ((e.key === ' ' || e.key === 'Enter') && target?.closest(ACTIVATABLE)) return false;

  const p = ctx.player;
  let handled = true;
  switch (e.key) {
    case ' ':
      if (p?.track) p.togglePlay();
      else handled = false;
      break;
    case 'ArrowLeft':
    case 'ArrowRight':
      if (p) p.seekBy(e.key === 'ArrowLeft' ? -15 : 15);
      else handled = false;
      break;
    case '/':
      handled = (ctx.focusSearch ?? focusSearchField)();
      break;
    case 'ArrowUp':
    case 'ArrowDown':
      if (!p || target?.closest(`[${OWN_ARROWS_ATTR}]`)) return false;
      if (e.key === 'ArrowUp') p.previous();
      else p.next();
      break;
    case 'l':
      if (p?.track) p.toggleLike();
      else handled = false;
      break;
    default: {
      // Shift with 1 to 5 rates the current track ("!" and friends on most layouts, so read the code).
      const digit = /^Digit([1-5])$/.exec(e.code);
      if (e.shiftKey && digit && p?.track) p.rate(Number(digit[1]));
      else handled = false;
    }
  }
  if (handled) e.preventDefault();
  return handled;
}
