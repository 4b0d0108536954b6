// Shared state of the front end: the sign-in status, the build check and the route. Plain
// signals; screens keep everything else in their own component state.
import { signal } from '@preact/signals';
import type { Status } from './types';

// The last sign-in status answered by the server; null until the first answer arrives.
export const status = signal<Status | null>(null);
// The first load of the status failed (network or server error); the shell offers to retry.
export const statusFailed = signal(false);
// The server answered with another build than the one this page was loaded from.
export const buildChanged = signal(false);
// A pending second step: the challenge of a password sign-in that waits for its code
// ("" for a single-sign-on login whose challenge is in a cookie).
export const pendingChallenge = signal<string | null>(null);
// A notice shown once on the sign-in page (an expired second step, a completed sign-out).
export const signInNotice = signal<{ kind: 'success' | 'error'; text: string } | null>(null);
// The session ended behind the page (a sign-out in another tab, a changed password, its time ran
// out) while the shell was in use: the status the server answers now. The screen stays as it was,
// with whatever its forms hold, and the sign-in is asked for over it; null while the session holds.
export const sessionEnded = signal<Status | null>(null);
// Why the ended session can never come back, as the server told this page's cookie: its account
// was deleted ("session.accountDeleted") or disabled ("session.accountDisabled"); null otherwise.
export const sessionGone = signal<string | null>(null);
// Counts the returns to the session after it ended behind the page: what follows the session
// (the live stream) starts again.
export const sessionResumed = signal(0);
// Counts the sign-ins of another account over a screen whose session ended: the shell then starts
// afresh, with nothing of the account before.
export const shellEpoch = signal(0);
