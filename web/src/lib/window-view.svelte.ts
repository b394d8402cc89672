// Where a window-scrolled list stands: the window's scroll and height and the list's top in the
// page, followed as they change. Call while a component starts; the listeners go with it.
export interface WindowView {
  readonly scroll: number;
  readonly height: number;
  readonly top: number;
}

// The window's height when a list last measured it: a new list starts from it.
let knownHeight = 0;

export function windowView(element: () => HTMLElement | undefined): WindowView {
  // Nothing is read from the page while it is being drawn: the window's scroll and height and the
  // list's top each force a layout of their own then (scrollY even with nothing scrolled). The view
  // starts at the top with the last known height (the screen's at first), then is read when the
  // resize observer first reports, after the browser's own layout and before the frame is painted.
  const view = $state({ scroll: 0, height: knownHeight || screen.height, top: 0 });

  function measure() {
    view.scroll = window.scrollY;
    view.height = knownHeight = window.innerHeight;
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
