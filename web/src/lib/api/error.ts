// The client's copy of the server's error document {"error": {code, message}}.

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;

  constructor(status: number, code: string, message: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

export const UNREACHABLE_MESSAGE = 'Tavernel is unreachable.';

export function unreachable(): ApiError {
  return new ApiError(0, 'unreachable', UNREACHABLE_MESSAGE);
}

/** Codes that replace the whole client by the gate screen. */
export const GATE_CODES: ReadonlySet<string> = new Set(['unreachable', 'not_signed_in', 'login_not_allowed']);

export function isGate(error: unknown): boolean {
  return error instanceof ApiError && GATE_CODES.has(error.code);
}

/** Any thrown value as an ApiError (a programming error becomes "internal" with its message). */
export function asApiError(error: unknown): ApiError {
  if (error instanceof ApiError) return error;
  const message = error instanceof Error ? error.message : String(error);
  return new ApiError(0, 'internal', message);
}
