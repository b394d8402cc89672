// Whether the window is wide enough for the two-pane layout (from 900 px), followed as it changes.
// Call while a component starts; the listener goes with the component.
export const WIDE_QUERY = '(min-width: 900px)';

export function wideScreen(): { readonly matches: boolean } {
  const state = $state({ matches: true });
  $effect(() => {
    const query = window.matchMedia(WIDE_QUERY);
    state.matches = query.matches;
    const onchange = () => (state.matches = query.matches);
    query.addEventListener('change', onchange);
    return () => query.removeEventListener('change', onchange);
  });
  return state;
}
