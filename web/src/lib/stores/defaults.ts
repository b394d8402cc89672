// What the client holds before the server has answered.
import type { ClientConfig, TaxonomyView } from '../api/types';

export function defaultConfig(): ClientConfig {
  return {
    start_offset_percent: 30,
    auto_advance: true,
    batch_order: 'newest_first',
    undo_seconds: 10,
    keep_to: 'Library',
    transcoded: [],
    delete_to: 'TO_DELETE',
    to_delete_folder: 'TO_DELETE',
    inbox_left_alone: true
  };
}

export function emptyTaxonomy(): TaxonomyView {
  return { standard: { name: 'Halvex', version: '' }, energies: [], families: [], genres: [], labels: [] };
}
