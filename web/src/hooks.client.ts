import type { ClientInit, HandleClientError } from '@sveltejs/kit';
import { earlyAnswersIn } from '$lib/early-page';

/** How long the client waits, at most, for the answers the page's first script asked. */
const EARLY_ANSWERS_WAIT_MS = 500;

// The first screen is drawn once the page's first answers are in (see earlyAnswersIn).
export const init: ClientInit = () => earlyAnswersIn(EARLY_ANSWERS_WAIT_MS);

// Failures the router meets outside the known routes are written to the console.
export const handleError: HandleClientError = ({ error, status }) => {
  if (status !== 404) console.error(error);
  return { message: status === 404 ? 'Not Found' : 'Internal Error' };
};
