// Where a window-scrolled list stands: the window's scroll and height and the list's top in the
// page, followed as they change. Call while a component starts; the listeners go with it.
export interface WindowView {
  readonly scroll: number;
  readonly height: number;
  readonly top: number;
}

export function windowView(element: () => HTMLElement | undefined): WindowView {
  // The list's top is first taken as 0 (a few rows too many at the bottom), then read when the
  // resize observer first reports, after the browser's own layout: reading it while the page is
  // being drawn would force a layout of its own.
  const view = $state({ scroll: window.scrollY, height: window.innerHeight, top: 0 });

  function measure() {
    view.scroll = window.scrollY;
    view.height = window.innerHeight;
    const el = element();
    if (el) view.top = el.getBoundingClientRect().top + window.scrollY;
  }

  $effect(() => {
    void element();
    const onScroll = () => (view.scroll = window.scrollY);
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', measure);
    // Filters, banners and panes above or around the list move it: measure again when the page's
    // size may have changed (and once at the start).
    const observer = new ResizeObserver(measure);
    observer.observe(document.body);
    return () => {
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', measure);
      observer.disconnect();
    };
  });
  return view;
}
