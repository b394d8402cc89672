import type { HandleClientError } from '@sveltejs/kit';

// Failures the router meets outside the known routes are written to the console.
export const handleError: HandleClientError = ({ error, status }) => {
  if (status !== 404) console.error(error);
  return { message: status === 404 ? 'Not Found' : 'Internal Error' };
};
