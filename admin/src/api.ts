// The one API module: every call of the front end goes through call(), under "/api/v1" with
// the X-TP-CSRF header and JSON in and out. It also
//  - compares X-TP-Build of every answer (and of a /healthz probe every 300 s and when the window
//    gains focus or becomes visible, at most once in 30 s) with the page's "tp-build" meta tag and
//    raises buildChanged when they differ;
//  - reloads the sign-in status after a 401 outside "/auth/", after "auth.totpSetupRequired" and
//    when X-TP-Impersonating changes between answers;
//  - holds a call refused because the session ended behind the page until the same person has
//    signed in again over the screen, then sends it once more; while the session is ended, no
//    call, upload or stream outside "/auth/" leaves the page: each waits with the held ones, and
//    is dropped when another account signs in, the person leaves, or the account is gone;
//  - turns coded errors into text from the catalogue (params filled in), falling back to the
//    body's "error" text.
// Screens never call fetch themselves.
import { followAccount, has, t } from './i18n';
import { buildChanged, sessionEnded, sessionGone, sessionResumed, shellEpoch, status, statusFailed } from './state';
import type {
  Account,
  APIToken,
  AssertionOptions,
  AuditList,
  AuditQuery,
  Group,
  GroupDetail,
  Health,
  LoginReply,
  Passkey,
  PasskeyList,
  RegistrationOptions,
  SecuritySettings,
  Status,
  SystemInfo,
  TOTPSetup,
  UserRow,
} from './types';

function meta(name: string): string | null {
  return document.querySelector<HTMLMetaElement>(`meta[name="${name}"]`)?.content ?? null;
}

// The build this page was loaded from; null when the page was not served by the program.
export const pageBuild = meta('tp-build');
// The version shown in the interface.
export const pageVersion = meta('tp-version') || 'dev';

// A refused or failed call: HTTP status (0 when the server was not reached), the coded error's
// code and params, and the body's English text.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string | undefined,
    readonly params: Record<string, unknown> | undefined,
    readonly serverText: string,
    // The whole error body, for refusals that carry more than code and params (a blocked check).
    readonly body?: Record<string, unknown>,
  ) {
    super(serverText || code || `HTTP ${status}`);
  }
}

// The text to show for an error: the catalogue's text for its code with the params filled in,
// else the server's own text, else a general one. A refusal whose params name a "reason" takes
// the sentence of that reason ("errors.<code>#<reason>") where the catalogue has one.
export function errorText(e: unknown): string {
  if (e instanceof ApiError) {
    const reason = e.params?.reason;
    if (e.code && typeof reason === 'string' && has(`errors.${e.code}#${reason}`)) return t(`errors.${e.code}#${reason}`, e.params);
    if (e.code && has('errors.' + e.code)) return t('errors.' + e.code, e.params);
    if (e.status === 0) return t('errors.network');
    if (e.serverText) return e.serverText;
    return t('errors.http', { status: e.status });
  }
  return e instanceof Error && e.message ? e.message : t('errors.unknown');
}

// The technical detail of a failure that the catalogue's sentence leaves out (the CMS's or the
// mail server's own words, an address that refused): shown folded away beside the sentence.
export function errorDetail(e: unknown): string | null {
  if (!(e instanceof ApiError) || !e.code || !has('errors.' + e.code)) return null;
  const d = e.params?.error;
  return typeof d === 'string' && d && !t('errors.' + e.code, e.params).includes(d) ? d : null;
}

function noteBuild(b: string | null) {
  if (pageBuild && b && b !== pageBuild) buildChanged.value = true;
}

let lastImpersonating: string | null | undefined;

// An answer as it came off the wire; null when the server was not reached.
type Answer = { status: number; header: (name: string) => string | null; text: string } | null;

async function send(method: string, path: string, body?: unknown, keepalive?: boolean): Promise<Answer> {
  const headers: Record<string, string> = { 'X-TP-CSRF': '1', Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res: Response;
  try {
    res = await fetch('/api/v1' + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'same-origin',
      cache: 'no-store',
      keepalive: keepalive || undefined,
    });
  } catch {
    return null;
  }
  const text = res.status === 204 ? '' : await res.text().catch(() => '');
  return { status: res.status, header: (name) => res.headers.get(name), text };
}

// opts.keepalive lets the request outlive the page (a report sent while the page closes).
export async function call<T>(method: string, path: string, body?: unknown, opts: { keepalive?: boolean } = {}): Promise<T> {
  if (method !== 'GET') ahead.clear();
  await mayGo(path);
  const session = sessionResumed.peek();
  const answer = await ((method === 'GET' && takeAhead(path)) || send(method, path, body, opts.keepalive));
  if (!answer) throw new ApiError(0, undefined, undefined, '');
  try {
    return settle<T>(path, answer.status, answer.header, answer.text);
  } catch (e) {
    if (!(await sessionBack(e, path, session))) throw goneError(e);
    return call<T>(method, path, body, opts);
  }
}

// ---- a session that ends behind the page ----

// Calls refused because the session ended wait here for the person's return: true once the same
// person signed in again, false when another account signed in or the person left.
let waiting: { back: Promise<boolean>; settle: (same: boolean) => void } | null = null;

// The refusals of a session that ended with its account: it never comes back.
const goneCodes = ['session.accountDeleted', 'session.accountDisabled'];

// Whether a refused call is to be sent again: it was refused because the session ended (401
// "auth.required" outside "/auth/") and the same person has signed in again since, now or after
// waiting for it. A 401 that the status read does not confirm (the session still holds) is no
// end of the session and is thrown as it came.
async function sessionBack(e: unknown, path: string, session: number): Promise<boolean> {
  if (!(e instanceof ApiError) || e.status !== 401 || e.code !== 'auth.required' || path.startsWith('/auth/')) return false;
  if (sessionResumed.peek() !== session) return true;
  if (!sessionEnded.peek()) {
    await reloadStatus();
    if (sessionResumed.peek() !== session) return true;
    if (!sessionEnded.peek()) return false;
  }
  return held();
}

// The wait for the person's answer to the ended session, shared by every call that waits.
function held(): Promise<boolean> {
  if (sessionGone.peek()) return Promise.resolve(false);
  if (!waiting) {
    let settle!: (same: boolean) => void;
    const back = new Promise<boolean>((r) => (settle = r));
    waiting = { back, settle };
  }
  return waiting.back;
}

// Before a call leaves the page: while the session is ended it waits with the calls held, and is
// not sent at all when the person does not come back (another account, signed out, the account
// gone). The sign-in's own calls ("/auth/") always go.
async function mayGo(path: string): Promise<void> {
  if (path.startsWith('/auth/')) return;
  if (sessionGone.peek()) throw goneError(null);
  if (sessionEnded.peek() && !(await held())) throw goneError(null);
}

// What a call that waited in vain throws: the account's end when the server named it, else the
// refusal it had (a call never sent: the ended session's own).
function goneError(e: unknown): unknown {
  const code = sessionGone.peek();
  if (code && (e === null || (e instanceof ApiError && e.status === 401))) return new ApiError(401, code, undefined, '');
  return e ?? new ApiError(401, 'auth.required', undefined, '');
}

// The server named why the session ended for good: the calls held give up and say so.
function goneFor(code: string) {
  if (!goneCodes.includes(code) || sessionGone.peek() === code) return;
  sessionGone.value = code;
  release(false);
}

function release(same: boolean) {
  const w = waiting;
  waiting = null;
  w?.settle(same);
}

// The id of the person signed in, as the shell knows it.
const personId = (s: Status | null) => s?.user?.id;
// The id of the person at the keyboard: the administrator's own while viewing as another user.
const keyboardId = (s: Status) => (s.impersonating?.by ?? s.user)?.id;

// Takes a status the server answered. One without a user, while the shell was in use and no
// sign-out of this page's own runs, ends the session behind the page: the shell stays
// and the sign-in is asked for over it. The same person signed in again resumes it (the calls
// held are sent again); another account is left to switchAccount, after the person's question.
function publish(s: Status, own = false) {
  const ended = sessionEnded.peek();
  const shown = status.peek();
  if (!s.user && !s.setup_required && !leaving && (ended || shown?.user)) {
    if (s.ended) goneFor(s.ended);
    sessionEnded.value = s;
    return;
  }
  // A read that finds another person signed in (from another tab, while this page was not
  // looking): the page's session has ended just the same, and nothing of the page goes out as
  // the other account before the person answers.
  if (!own && !ended && s.user && shown?.user && keyboardId(s) !== keyboardId(shown)) {
    sessionEnded.value = s;
    return;
  }
  if (ended && s.user) {
    if (personId(s) !== personId(status.peek())) return;
    sessionEnded.value = null;
    sessionGone.value = null;
    sessionResumed.value++;
    release(true);
  }
  status.value = s;
  followAccount(personLocale(s));
}

// Another account signed in over a screen whose session ended: the person agreed to drop what
// the screen held; the shell starts afresh for the new account.
export function switchAccount(s: Status) {
  statusTaken++;
  sessionEnded.value = null;
  sessionGone.value = null;
  shellEpoch.value++;
  release(false);
  status.value = s;
  followAccount(personLocale(s));
}

// The page's own sign-outs under way. The sign-out closes the session's live stream before it
// answers, and the stream's end makes the page read the status: that status without a user is
// the sign-out's, not a session ended behind the page (which would leave the page without a
// status once the sign-out clears it).
let leaving = 0;

// The person signs out, also from a screen whose session ended: the calls held are given up.
// Returns the end of the sign-out, to be called once it is over.
export function leaveSession(): () => void {
  leaving++;
  sessionEnded.value = null;
  sessionGone.value = null;
  release(false);
  return () => void leaving--;
}

// ---- reads started ahead of their screen ----

// A screen whose code is still on its way cannot ask for its data yet: the router starts the
// screen's first reads beside its code (readAhead), and the screen's own call() of the same path
// takes the answer instead of asking again. The answer is only kept: the build and sign-in checks
// and the errors happen when call() takes it, exactly as for an answer of its own. Each is taken
// once, while its request runs or up to KEEP_MS after its answer, and only by the person it was
// asked for; a call that may change data (anything but a GET) drops them all.
const KEEP_MS = 5000;
const ahead = new Map<string, { answer: Promise<Answer>; who: string; until: number }>();

// Who is signed in (and whom they view as, and through which connection).
function person(): string {
  const s = status.peek();
  return s?.user ? `${s.user.id}/${s.impersonating?.by.id ?? ''}/${s.remote?.id ?? ''}` : '';
}

// Starts the GETs of paths that are not running or kept yet, and drops the others kept: the
// reads of the address before.
export function readAhead(paths: string[]) {
  if (sessionEnded.peek()) return; // nothing leaves while the session is ended: the screen's calls wait
  const who = person();
  for (const [path, entry] of ahead) if (!paths.includes(path) || entry.who !== who || Date.now() > entry.until) ahead.delete(path);
  for (const path of paths) {
    if (ahead.has(path)) continue;
    const entry = { answer: send('GET', path), who, until: Infinity };
    void entry.answer.then(() => (entry.until = Date.now() + KEEP_MS));
    ahead.set(path, entry);
  }
}

function takeAhead(path: string): Promise<Answer> | undefined {
  const entry = ahead.get(path);
  if (!entry) return undefined;
  ahead.delete(path);
  return entry.who === person() && Date.now() <= entry.until ? entry.answer : undefined;
}

// The common end of call() and upload(): the build and impersonation checks, then the answer's
// JSON, or the coded error thrown as ApiError.
function settle<T>(path: string, status: number, header: (name: string) => string | null, text: string): T {
  noteBuild(header('X-TP-Build'));
  const imp = header('X-TP-Impersonating');
  const impChanged = lastImpersonating !== undefined && imp !== lastImpersonating;
  lastImpersonating = imp;
  const isStatus = path === '/auth/status';
  if (impChanged && !isStatus) void reloadStatus();

  let data: unknown = undefined;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = undefined;
    }
  }
  if (status >= 200 && status < 300) return data as T;

  const err = (data && typeof data === 'object' ? data : {}) as { error?: string; code?: string; params?: Record<string, unknown> };
  if (status === 401 && !path.startsWith('/auth/') && err.code) goneFor(err.code);
  if ((status === 401 && !path.startsWith('/auth/')) || err.code === 'auth.totpSetupRequired') void reloadStatus();
  throw new ApiError(status, err.code, err.params, err.error ?? '', err as Record<string, unknown>);
}

// Reads a live event stream (text/event-stream) with fetch and a streaming reader, so that the
// X-TP-CSRF header and the build check apply to it as to every call. onEvent gets each event's
// name and parsed data; the promise settles when the stream ends (resolves) or cannot be opened
// (rejects with the coded error). abort ends it from this side.
export async function stream(path: string, onEvent: (name: string, data: unknown) => void, abort: AbortSignal): Promise<void> {
  await mayGo(path);
  let res: Response;
  try {
    res = await fetch('/api/v1' + path, {
      headers: { 'X-TP-CSRF': '1', Accept: 'text/event-stream' },
      credentials: 'same-origin',
      cache: 'no-store',
      signal: abort,
    });
  } catch {
    throw new ApiError(0, undefined, undefined, '');
  }
  if (!res.ok || !res.body) {
    const text = await res.text().catch(() => '');
    settle<unknown>(path, res.status || 500, (name) => res.headers.get(name), text);
    throw new ApiError(res.status, undefined, undefined, '');
  }
  noteBuild(res.headers.get('X-TP-Build'));
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let buf = '';
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buf += value.replace(/\r\n?/g, '\n');
      let cut: number;
      while ((cut = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, cut);
        buf = buf.slice(cut + 2);
        let name = 'message';
        const data: string[] = [];
        for (const line of block.split('\n')) {
          if (line.startsWith('event:')) name = line.slice(6).trim();
          else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
        }
        if (!data.length) continue; // a heartbeat comment
        let parsed: unknown;
        try {
          parsed = JSON.parse(data.join('\n'));
        } catch {
          continue;
        }
        onEvent(name, parsed);
      }
    }
  } catch {
    if (!abort.aborted) throw new ApiError(0, undefined, undefined, '');
  } finally {
    reader.releaseLock();
  }
}

const mib = (n: number) => Math.round((n / 1048576) * 10) / 10;

// Sends one file as a multipart form (field `field`, after the text parts of `fields`) with
// X-TP-CSRF, reporting the share sent (0 to 1) as it goes. A file above maxBytes is refused here,
// before a byte is sent, with the code "upload.tooLarge" (params `name`, and `size` and `max` in
// MiB). Like call(), it waits while the session is ended and is sent once more after the same
// person's return.
export async function upload<T>(
  path: string,
  file: File,
  opts: { field?: string; fields?: Record<string, string>; maxBytes?: number; onProgress?: (share: number) => void } = {},
): Promise<T> {
  ahead.clear();
  if (opts.maxBytes !== undefined && file.size > opts.maxBytes)
    throw new ApiError(0, 'upload.tooLarge', { name: file.name, size: mib(file.size), max: mib(opts.maxBytes) }, '');
  await mayGo(path);
  const session = sessionResumed.peek();
  const answer = await sendForm(path, file, opts);
  if (!answer) throw new ApiError(0, undefined, undefined, '');
  try {
    return settle<T>(path, answer.status, answer.header, answer.text);
  } catch (e) {
    if (!(await sessionBack(e, path, session))) throw goneError(e);
    return upload<T>(path, file, opts);
  }
}

function sendForm(path: string, file: File, opts: { field?: string; fields?: Record<string, string>; onProgress?: (share: number) => void }): Promise<Answer> {
  const form = new FormData();
  for (const [k, v] of Object.entries(opts.fields ?? {})) form.append(k, v);
  form.append(opts.field ?? 'file', file, file.name);
  return new Promise<Answer>((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/v1' + path);
    xhr.setRequestHeader('X-TP-CSRF', '1');
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.withCredentials = true;
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) opts.onProgress?.(e.loaded / e.total);
    };
    xhr.onerror = () => resolve(null);
    xhr.onabort = xhr.onerror;
    xhr.onload = () => resolve({ status: xhr.status, header: (name) => xhr.getResponseHeader(name), text: xhr.status === 204 ? '' : xhr.responseText });
    xhr.send(form);
  });
}

// ---- sign-in status ----

let statusLoad: Promise<Status | null> | null = null;
// Counts the statuses taken from a reply (a sign-in, first setup, viewing as): a status read asked
// before one of them answers for a session that is no more (a read of the signed-out page that
// answers after the sign-in) and is dropped, so that the screen does not flip back under the
// person's hand.
let statusTaken = 0;

// Reads the sign-in status again (one read at a time) and publishes it.
export function reloadStatus(): Promise<Status | null> {
  statusLoad ??= readStatus().finally(() => {
    statusLoad = null;
  });
  return statusLoad;
}

async function readStatus(): Promise<Status | null> {
  for (;;) {
    const asked = statusTaken;
    let s: Status;
    try {
      s = await call<Status>('GET', '/auth/status');
    } catch {
      if (!status.value) statusFailed.value = true;
      return null;
    }
    statusFailed.value = false;
    // A sign-in answered while this read ran: its answer may be older than the sign-in.
    if (asked !== statusTaken) continue;
    publish(s);
    return s;
  }
}

// Sets the status from a reply that carries one (sign-in, setup, viewing as).
export function takeStatus(s: Status) {
  statusTaken++;
  publish(s, true);
}

// The language of the person at the keyboard: the administrator's own while viewing as another
// user.
function personLocale(s: Status): string | undefined {
  return (s.impersonating?.by ?? s.user)?.locale;
}

// ---- the build probe ----

let lastProbe = 0;

export async function probeBuild(): Promise<Health | null> {
  lastProbe = Date.now();
  try {
    const res = await fetch('/healthz', { cache: 'no-store', credentials: 'same-origin' });
    noteBuild(res.headers.get('X-TP-Build'));
    const h = (await res.json()) as Health;
    if (pageBuild && h.build && h.build !== pageBuild) buildChanged.value = true;
    return h;
  } catch {
    return null;
  }
}

export function startBuildProbe() {
  const maybe = () => {
    if (Date.now() - lastProbe >= 30_000) void probeBuild();
  };
  lastProbe = Date.now();
  setInterval(() => void probeBuild(), 300_000);
  window.addEventListener('focus', maybe);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') maybe();
  });
}

// ---- the calls ----

const q = (params: Record<string, string | number | undefined>) => {
  const s = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== '') s.set(k, String(v));
  const text = s.toString();
  return text ? '?' + text : '';
};

export interface ProfileBody {
  username?: string;
  email?: string;
  display_name?: string;
  locale?: string;
  role?: string;
}

export const api = {
  // sign-in
  setup: (body: ProfileBody & { password: string; require_2fa: boolean; setup_token?: string }) => call<Status>('POST', '/auth/setup', body),
  login: (login: string, password: string) => call<LoginReply>('POST', '/auth/login', { login, password }),
  loginTOTP: (challenge: string, code: string) => call<Status>('POST', '/auth/login/totp', { challenge, code }),
  logout: () => call<{ ok: boolean; logout_url?: string }>('POST', '/auth/logout'),
  passkeyLoginOptions: () => call<AssertionOptions>('POST', '/auth/passkey/options'),
  passkeyLogin: (id: string, credential: unknown) => call<Status>('POST', '/auth/passkey/login', { id, credential }),

  // own account
  account: () => call<Account>('GET', '/account'),
  updateAccount: (body: ProfileBody) => call<{ user: Account['user'] }>('PUT', '/account', body),
  changePassword: (current: string, next: string) => call<{ ok: boolean }>('POST', '/account/password', { current, new: next }),
  totpSetup: () => call<TOTPSetup>('POST', '/account/2fa/setup'),
  totpEnable: (code: string) => call<{ recovery_codes: string[] }>('POST', '/account/2fa/enable', { code }),
  totpDisable: (password: string) => call<{ ok: boolean }>('POST', '/account/2fa/disable', { password }),
  recoveryCodes: (password: string) => call<{ recovery_codes: string[] }>('POST', '/account/recovery-codes', { password }),
  passkeys: () => call<PasskeyList>('GET', '/account/passkeys'),
  passkeyOptions: (password: string) => call<RegistrationOptions>('POST', '/account/passkeys/options', { password }),
  addPasskey: (id: string, name: string, credential: unknown) => call<Passkey>('POST', '/account/passkeys', { id, name, credential }),
  renamePasskey: (id: number, name: string) => call<{ ok: boolean }>('PUT', `/account/passkeys/${id}`, { name }),
  removePasskey: (id: number) => call<void>('DELETE', `/account/passkeys/${id}`),

  // viewing as another user
  viewAs: (userId: number) => call<Status>('POST', '/impersonate', { user_id: userId }),
  endViewing: () => call<Status>('DELETE', '/impersonate'),

  // users
  users: () => call<UserRow[]>('GET', '/users'),
  user: (id: number) => call<UserRow>('GET', `/users/${id}`),
  createUser: (body: ProfileBody & { password: string }) => call<UserRow>('POST', '/users', body),
  updateUser: (id: number, body: ProfileBody) => call<UserRow>('PUT', `/users/${id}`, body),
  deleteUser: (id: number) => call<void>('DELETE', `/users/${id}`),
  disableUser: (id: number) => call<UserRow>('POST', `/users/${id}/disable`),
  enableUser: (id: number) => call<UserRow>('POST', `/users/${id}/enable`),
  resetPassword: (id: number, password: string) => call<void>('PUT', `/users/${id}/password`, { password }),
  resetTOTP: (id: number) => call<void>('POST', `/users/${id}/reset-2fa`),

  // groups
  groups: () => call<Group[]>('GET', '/groups'),
  group: (id: number) => call<GroupDetail>('GET', `/groups/${id}`),
  createGroup: (name: string, description: string) => call<Group>('POST', '/groups', { name, description }),
  updateGroup: (id: number, body: { name: string; description: string; scim_allowed?: boolean }) => call<Group>('PUT', `/groups/${id}`, body),
  deleteGroup: (id: number) => call<void>('DELETE', `/groups/${id}`),
  addMember: (id: number, userId: number, expiresAt?: number) =>
    call<GroupDetail>('POST', `/groups/${id}/members`, expiresAt ? { user_id: userId, expires_at: expiresAt } : { user_id: userId }),
  removeMember: (id: number, userId: number) => call<GroupDetail>('DELETE', `/groups/${id}/members/${userId}`),

  // security, tokens, system, audit
  security: () => call<SecuritySettings>('GET', '/settings/security'),
  saveSecurity: (s: SecuritySettings) => call<SecuritySettings>('PUT', '/settings/security', s),
  tokens: () => call<{ tokens: APIToken[] }>('GET', '/api-tokens'),
  createToken: (body: { name: string; expires_days: number; password: string; code: string }) => call<APIToken>('POST', '/api-tokens', body),
  revokeToken: (id: number) => call<void>('DELETE', `/api-tokens/${id}`),
  removeToken: (id: number) => call<void>('DELETE', `/api-tokens/${id}?remove=1`),
  system: () => call<SystemInfo>('GET', '/system'),
  audit: (query: AuditQuery) => call<AuditList>('GET', '/audit' + q({ ...query })),
};
