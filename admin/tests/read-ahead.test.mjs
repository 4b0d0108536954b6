// Reads started ahead of their screen (api.ts readAhead) without a browser: the screen's own call
// takes the kept answer instead of asking again, sees it exactly as an answer of its own (data,
// coded errors, a lost connection, the sign-in check after a 401), and never takes it twice, from
// another person, after a write, after the next address or once it is old. The module is bundled
// for Node with its neighbours replaced and fetch answered by the test.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadStubbed } from './stubbed.mjs';

const stubs = {
  './i18n': 'export const t = (k) => k; export const has = () => false; export const followAccount = () => {};',
  './state': `const s = (value) => ({ value, peek() { return this.value; } });
    export const status = (globalThis.tpStatus = s(null)); export const statusFailed = s(false); export const buildChanged = s(false);
    export const sessionEnded = (globalThis.tpEnded = s(null)); export const sessionGone = (globalThis.tpGone = s(null)); export const sessionResumed = s(0); export const shellEpoch = s(0);`,
};

globalThis.document = { querySelector: () => null };
const { call, readAhead, reloadStatus, stream, switchAccount, takeStatus, upload } = await loadStubbed('api.ts', stubs);
const status = globalThis.tpStatus;
const ended = globalThis.tpEnded;
const gone = globalThis.tpGone;
const ada = { user: { id: 1 } };

// The server: every request is logged; answers are [status, body] by path, 'down' for a lost
// connection, or a promise for one that comes later.
let asked = [];
let answers = {};
globalThis.fetch = async (url, init) => {
  const path = url.replace('/api/v1', '');
  asked.push(`${init.method} ${path}`);
  const a = await (answers[path] ?? [200, {}]);
  if (a === 'down') throw new TypeError('fetch failed');
  return new Response(a[1] === undefined ? null : JSON.stringify(a[1]), { status: a[0], headers: { 'Content-Type': 'application/json' } });
};
// Uploads go through XMLHttpRequest: logged and answered from the same table.
globalThis.XMLHttpRequest = class {
  upload = {};
  open(method, url) {
    this.path = url.replace('/api/v1', '');
    asked.push(`${method} ${this.path}`);
  }
  setRequestHeader() {}
  getResponseHeader() {
    return null;
  }
  async send() {
    const a = await (answers[this.path] ?? [200, {}]);
    this.status = a[0];
    this.responseText = JSON.stringify(a[1] ?? {});
    this.onload();
  }
};
const flush = () => new Promise((r) => setTimeout(r, 0));

// A call's outcome: its data, or the error's fields.
const outcome = (p) =>
  p.then(
    (data) => ({ data }),
    (e) => ({ error: e.constructor.name, status: e.status, code: e.code, params: e.params, text: e.serverText }),
  );

test('a kept answer is taken once and ends exactly as the screen asking itself would', async () => {
  const cases = [
    // answer, name
    [[200, { id: 12, title: 'Spring' }], 'data'],
    [[404, { error: 'no such package', code: 'package.notFound', params: { id: 12 } }], 'coded error'],
    [[500, undefined], 'error without a body'],
    ['down', 'lost connection'],
    [[401, { error: 'signed out', code: 'auth.required' }], 'signed out (the status is read again)'],
  ];
  for (const [answer, name] of cases) {
    const runs = [];
    for (const ahead of [false, true]) {
      status.value = ada;
      answers = { '/packages/12': answer, '/auth/status': [200, ada] };
      asked = [];
      if (ahead) readAhead(['/packages/12']);
      await flush();
      const got = await outcome(call('GET', '/packages/12'));
      await flush();
      runs.push({ got, asked });
    }
    assert.deepEqual(runs[1], runs[0], name);
    asked = [];
    await call('GET', '/packages/12').catch(() => undefined);
    assert.deepEqual(
      asked.filter((r) => r === 'GET /packages/12'),
      ['GET /packages/12'],
      `${name}: taken once`,
    );
  }
});

test('a call while the read runs waits for it; the read is not taken after a write, by another person, for another address or when old', async () => {
  status.value = ada;
  let answer;
  answers = { '/packages/12': new Promise((r) => (answer = r)) };
  asked = [];
  readAhead(['/packages/12']);
  const screen = call('GET', '/packages/12');
  answer([200, { id: 12 }]);
  assert.deepEqual(await screen, { id: 12 });
  assert.deepEqual(asked, ['GET /packages/12']);

  const now = Date.now;
  const cases = [
    // what happens between the read and the screen's call, and whether the screen asks itself
    ['nothing', () => {}, false],
    ['a write', () => call('POST', '/packages/12/comments', { text: 'x' }), true],
    ['another person signs in', () => (status.value = { user: { id: 2 } }), true],
    ['signed out', () => (status.value = { user: null }), true],
    ['viewing as another user', () => (status.value = { user: { id: 3 }, impersonating: { by: { id: 1 }, user: { id: 3 } } }), true],
    ['the next address', () => readAhead(['/workspaces/1']), true],
    // An address with the same read (the chunk still on its way): the read running is kept.
    ['the next address with the same read', () => readAhead(['/packages/12']), false],
    ['4 s pass', () => (Date.now = () => now() + 4000), false],
    ['6 s pass', () => (Date.now = () => now() + 6000), true],
  ];
  try {
    for (const [name, between, again] of cases) {
      status.value = ada;
      answers = {};
      readAhead(['/packages/12']);
      await flush();
      await between();
      asked = [];
      await call('GET', '/packages/12');
      assert.deepEqual(
        asked.filter((r) => r.startsWith('GET')),
        again ? ['GET /packages/12'] : [],
        name,
      );
      Date.now = now;
    }
  } finally {
    Date.now = now;
  }
});

// A session that ended behind the page: a call refused with "auth.required" whose status read
// finds no one signed in waits, and is sent again once the same person signs in; another account
// signing in gives it up with its refusal. A status read asked before a sign-in and answered
// after it does not take the sign-in back.
test('a call refused because the session ended waits for the same person and is sent again', async () => {
  const refused = [401, { error: 'authentication required', code: 'auth.required' }];
  for (const [name, back, want] of [
    ['the same person signs in again', () => takeStatus(ada), { data: { saved: true } }],
    [
      'another account signs in',
      () => switchAccount({ user: { id: 2 } }),
      { error: 'ApiError', status: 401, code: 'auth.required', params: undefined, text: 'authentication required' },
    ],
  ]) {
    status.value = ada;
    ended.value = null;
    answers = { '/packages/12/items/3': refused, '/auth/status': [200, { user: null }] };
    asked = [];
    let settled = false;
    const save = outcome(call('PUT', '/packages/12/items/3', { data: {} })).then((o) => ((settled = true), o));
    for (let i = 0; i < 5; i++) await flush();
    assert.equal(settled, false, `${name}: the save waits`);
    assert.deepEqual(ended.value, { user: null }, `${name}: the end is published`);
    assert.deepEqual(status.value, ada, `${name}: the shell keeps its status`);
    answers['/packages/12/items/3'] = [200, { saved: true }];
    back();
    assert.deepEqual(await save, want, name);
    assert.equal(ended.value, null, `${name}: the sign-in is over`);
    assert.equal(asked.filter((r) => r.startsWith('PUT')).length, name.startsWith('the same') ? 2 : 1, `${name}: sent again only for the same person`);
  }

  // A status read that answers after a sign-in answered for the page before it.
  status.value = { user: null };
  ended.value = null;
  let late;
  answers = { '/packages/12': [401, { code: 'auth.required' }], '/auth/status': new Promise((r) => (late = r)) };
  const read = outcome(call('GET', '/packages/12'));
  await flush();
  takeStatus(ada);
  answers['/auth/status'] = [200, ada];
  late([200, { user: null }]);
  assert.equal((await read).status, 401, 'the call before the sign-in keeps its refusal');
  assert.deepEqual(status.value, ada, 'the late read does not take the sign-in back');
  assert.deepEqual(asked.slice(-2), ['GET /auth/status', 'GET /auth/status'], 'the status is read again');
  assert.equal(ended.value, null, 'nor ends the session');
});

// While the session is ended nothing of the page leaves but the sign-in's own calls: reads (also
// those read ahead), writes, keep-alive reports, uploads and stream reconnects wait with the calls
// held. The same person's return sends each once; another account drops them unsent. A status
// read that finds another person signed in ends the session just the same.
test('nothing leaves the page while its session is ended', async () => {
  const page = () => [
    outcome(call('GET', '/notifications')),
    outcome(call('POST', '/packages/12/presence', {}, { keepalive: true })),
    outcome(upload('/files', new File(['x'], 'a.txt'))),
    outcome(stream('/notifications/stream', () => {}, new AbortController().signal)),
  ];
  const bob = { user: { id: 2 } };
  for (const [name, end, back, sent] of [
    ['the same person', () => (ended.value = { user: null }), () => takeStatus(ada), 4],
    ['another account', () => (ended.value = { user: null }), () => switchAccount(bob), 0],
    [
      'another person found by a status read',
      async () => {
        answers['/auth/status'] = [200, bob];
        await reloadStatus();
        assert.deepEqual([ended.value, status.value], [bob, ada], 'the read ends the session; the shell keeps its status');
      },
      () => switchAccount(bob),
      0,
    ],
  ]) {
    status.value = ada;
    ended.value = null;
    answers = {};
    asked = [];
    await end();
    asked = [];
    const calls = page();
    readAhead(['/packages/12']);
    for (let i = 0; i < 5; i++) await flush();
    assert.deepEqual(asked, [], `${name}: nothing is sent while the dialog is open`);
    back();
    const got = await Promise.all(calls);
    assert.equal(asked.length, sent, `${name}: ${sent ? 'each is sent once' : 'nothing is sent'}`);
    if (!sent) for (const o of got) assert.equal(o.status, 401, `${name}: each call is dropped with the refusal`);
  }
});

// An account deleted or disabled: the first refusal names it, the session ends, and no call
// waits for a return that cannot come; a later call is not sent at all.
test('a session whose account is gone fails its calls at once with the reason', async () => {
  for (const code of ['session.accountDeleted', 'session.accountDisabled']) {
    status.value = ada;
    ended.value = null;
    gone.value = null;
    answers = { '/packages/12/items/3': [401, { error: 'gone', code }], '/auth/status': [200, { user: null }] };
    asked = [];
    const save = await outcome(call('PUT', '/packages/12/items/3', { data: {} }));
    assert.equal(save.code, code, `${code}: the save fails with the reason`);
    for (let i = 0; i < 5; i++) await flush();
    assert.deepEqual(ended.value, { user: null }, `${code}: the session has ended`);
    asked = [];
    assert.equal((await outcome(call('GET', '/notifications'))).code, code, `${code}: a later call fails the same way`);
    assert.deepEqual(asked, [], `${code}: and is not sent`);
    switchAccount(ada);
  }
  // The status read names the reason to a page whose held save waits: it gives up with it.
  status.value = ada;
  answers = { '/packages/12/items/3': [401, { code: 'auth.required' }], '/auth/status': [200, { user: null }] };
  const held = outcome(call('PUT', '/packages/12/items/3', { data: {} }));
  for (let i = 0; i < 5; i++) await flush();
  answers['/auth/status'] = [200, { user: null, ended: 'session.accountDeleted' }];
  await reloadStatus();
  assert.equal((await held).code, 'session.accountDeleted', 'the held save gives up with the reason');
  switchAccount(ada);
});
