// The window's keyboard shortcuts (after the confirm dialog's own keys).
import type { PlayerKeys } from './stores/player';

export interface KeyContext {
  dialogOpen: boolean;
  player: PlayerKeys | null;
}

/** Marks the search field that "/" focuses. */
export const SEARCH_ATTR = 'data-search-field';
/** Marks an element that handles ArrowUp and ArrowDown itself (a list with its own selection). */
export const OWN_ARROWS_ATTR = 'data-own-arrows';

function isEditable(el: Element | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

/** Space and Enter on these act on the element itself. */
function isActivatable(el: Element | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  return el.closest('button, a[href], summary, label, [role="button"], [role="link"], [role="menuitem"], [role="tab"], [role="checkbox"], [role="option"]') !== null;
}

/** Handles one keydown; true when it was one of ours (its default action is then prevented). */
export function handleGlobalKey(e: KeyboardEvent, ctx: KeyContext): boolean {
  if (ctx.dialogOpen) return false;
  const target = e.target instanceof Element ? e.target : null;
  if (isEditable(target)) {
    if (e.key === 'Escape' && target instanceof HTMLElement) {
      target.blur();
      return true;
    }
    return false;
  }
  if (e.metaKey || e.ctrlKey || e.altKey || e.defaultPrevented) return false;
  if ((e.key === ' ' || e.key === 'Enter') && isActivatable(target)) return false;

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
    case '/': {
      const field = document.querySelector<HTMLElement>(`[${SEARCH_ATTR}]`);
      if (field) field.focus();
      else handled = false;
      break;
    }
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
