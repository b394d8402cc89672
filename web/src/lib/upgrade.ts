// A server restarted with a newer client: this page learns of it (a look at the server's version
// when the event stream comes back and when the page is shown again), and the user's next move to
// another page loads the new client, unless a reload would lose something on screen. Meanwhile
// UpdateBanner offers the reload.
import { beforeNavigate } from '$app/navigation';
import { updated } from '$app/state';

/** Asks the server which client it serves; `updated.current` turns true when it is another one. */
export function checkVersion(): void {
  void updated.check().catch(() => {});
}

/**
 * From a component's set-up: once the server serves another client, a link followed or a step back
 * or forward in the history loads the page anew, when `canReload` says nothing would be lost. The
 * page's own moves (a search typed, the player followed, moving on after a keep) stay in the page.
 */
export function reloadForUpgrade(canReload: () => boolean): void {
  beforeNavigate((nav) => {
    if (!updated.current || nav.willUnload || !nav.to || !canReload()) return;
    if (nav.type === 'popstate') {
      // The address is the new one already.
      location.reload();
    } else if (nav.type === 'link') {
      nav.cancel();
      location.assign(nav.to.url.href);
    }
  });
}
