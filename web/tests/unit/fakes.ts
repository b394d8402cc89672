// Fakes for the stores: an API whose answers tests control, a storage, an event source.
import { vi, type Mock } from 'vitest';
import { ApiError } from '../../src/lib/api';
import type { FolderInfo } from '../../src/lib/api/types';
import type { ClientApi } from '../../src/lib/stores/client.svelte';
import { emptyTaxonomy, defaultConfig } from '../../src/lib/stores/client.svelte';
import type { EventSourceLike } from '../../src/lib/stores/events.svelte';
import type { KeyValue } from '../../src/lib/storage';

export function folder(name: string, role: 'inbox' | 'library', counts: Partial<FolderInfo['counts']> = {}): FolderInfo {
  return {
    name,
    role,
    path: `/music/${name}`,
    exists: true,
    counts: { tracks: 0, unreadable: 0, missing: 0, untriaged: 0, ...counts },
    scan: null
  };
}

export type FakeApi = { [K in keyof ClientApi]: Mock<ClientApi[K]> };

export function fakeApi(overrides: Partial<FakeApi> = {}): FakeApi {
  return {
    me: vi.fn<ClientApi['me']>(async () => ({ login: 'local', name: 'This computer', profile_pic: null, auth_mode: 'local' })),
    config: vi.fn<ClientApi['config']>(async () => ({ ...defaultConfig(), undo_seconds: 7 })),
    folders: vi.fn<ClientApi['folders']>(async () => [
      folder('Inbox', 'inbox', { untriaged: 3 }),
      folder('Library', 'library', { tracks: 5, unreadable: 1 })
    ]),
    taxonomy: vi.fn<ClientApi['taxonomy']>(async () => emptyTaxonomy()),
    batches: vi.fn<ClientApi['batches']>(async () => [
      { name: '20261019', folder: 'Library', total: 4, untagged: 2 },
      { name: null, folder: 'Library', total: 2, untagged: 1 }
    ]),
    destinations: vi.fn<ClientApi['destinations']>(async () => ({ today: '20261019', recent: [] })),
    ...overrides
  };
}

export const gateError = (code: string) => new ApiError(code === 'unreachable' ? 0 : 403, code, `${code} message`);

export function memoryStorage(initial: Record<string, string> = {}): KeyValue & { data: Record<string, string> } {
  const data = { ...initial };
  return { data, get: (k) => data[k] ?? null, set: (k, v) => void (data[k] = v) };
}

export class FakeSource implements EventSourceLike {
  readyState = 0;
  onopen: ((event: Event) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  closed = false;

  open() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }
  /** A lost connection the browser retries (0) or gives up on after an HTTP error (2). */
  fail(state: 0 | 2) {
    this.readyState = state;
    this.onerror?.(new Event('error'));
  }
  send(data: unknown) {
    this.onmessage?.(new MessageEvent('message', { data: typeof data === 'string' ? data : JSON.stringify(data) }));
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
}
