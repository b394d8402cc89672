// Applying taxonomy edits from the Settings page: the error line, previews, the rewrite question,
// and the store's taxonomy and jobs replaced by each reply.
import { asApiError, isGate } from '../api/error';
import type { Job, TaxonomyEditReply, TaxonomyView } from '../api/types';
import { rewriteQuestion } from './fields';

export interface EditorDeps {
  /** Puts the reply's taxonomy in place of the store's. */
  setTaxonomy: (t: TaxonomyView) => void;
  /** Adds a job to the event store's jobs. */
  addJob: (job: Job) => void;
  ask: (title: string, message: string, confirmLabel: string) => Promise<boolean>;
  /** Gate codes go to the client store, which replaces the page by the gate. */
  gate: (e: unknown) => void;
}

export type Send = () => Promise<TaxonomyEditReply>;

export class TaxonomyEditor {
  error = $state<string | null>(null);
  readonly #deps: EditorDeps;

  constructor(deps: EditorDeps) {
    this.#deps = deps;
  }

  /** Sends an edit; its reply once stored, or null when it failed. */
  async apply(send: Send): Promise<TaxonomyEditReply | null> {
    this.error = null;
    try {
      const reply = await send();
      this.#deps.setTaxonomy(reply.taxonomy);
      if (reply.job) this.#deps.addJob(reply.job);
      return reply;
    } catch (e) {
      this.#fail(e);
      return null;
    }
  }

  /** Sends a dry run; the number of files it would rewrite, or null when it failed. */
  async preview(send: Send): Promise<number | null> {
    this.error = null;
    try {
      return (await send()).affected;
    } catch (e) {
      this.#fail(e);
      return null;
    }
  }

  /** Previews, asks when files would be rewritten, then applies; false for a no or a failure. */
  async applyAsking(preview: Send, send: Send): Promise<boolean> {
    const affected = await this.preview(preview);
    if (affected === null) return false;
    if (affected > 0) {
      const q = rewriteQuestion(affected);
      if (!(await this.#deps.ask(q.title, q.message, q.confirmLabel))) return false;
    }
    return (await this.apply(send)) !== null;
  }

  #fail(e: unknown): void {
    const error = asApiError(e);
    if (isGate(error)) this.#deps.gate(error);
    this.error = error.message || error.code;
  }
}
