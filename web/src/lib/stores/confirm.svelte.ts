// The one confirm dialog: a question, "Cancel" and a confirm button, optionally a check box.

export interface ConfirmOption {
  label: string;
  note: string;
  confirmLabel: string;
}

export interface ConfirmRequest {
  title: string;
  message: string;
  confirmLabel: string;
  option?: ConfirmOption;
}

export class ConfirmDialog {
  request = $state<ConfirmRequest | null>(null);
  ticked = $state(false);

  #resolve: ((answer: { ok: boolean; ticked: boolean }) => void) | null = null;

  get isOpen(): boolean {
    return this.request !== null;
  }

  /** The label on the confirm button now (the option's while its box is ticked). */
  get confirmLabel(): string {
    const r = this.request;
    if (!r) return '';
    return r.option && this.ticked ? r.option.confirmLabel : r.confirmLabel;
  }

  async ask(title: string, message: string, confirmLabel: string): Promise<boolean> {
    return (await this.#open({ title, message, confirmLabel })).ok;
  }

  async askWithOption(
    title: string,
    message: string,
    confirmLabel: string,
    option: ConfirmOption
  ): Promise<{ ok: boolean; option: boolean }> {
    const { ok, ticked } = await this.#open({ title, message, confirmLabel, option });
    return { ok, option: ok && ticked };
  }

  #open(request: ConfirmRequest): Promise<{ ok: boolean; ticked: boolean }> {
    this.answer(false);
    this.request = request;
    this.ticked = false;
    return new Promise((resolve) => {
      this.#resolve = resolve;
    });
  }

  answer(ok: boolean): void {
    const resolve = this.#resolve;
    if (!resolve) return;
    const ticked = this.ticked;
    this.#resolve = null;
    this.request = null;
    this.ticked = false;
    resolve({ ok, ticked });
  }
}
