// The notification, mail and translation screens' fixture: the work screens' team and workspace
// (work/fixtures.mjs) in workers of their own, plus
//   `smtp` (worker): a test SMTP server (Debian's aiosmtpd, internal/notify/testdata/smtp_server.py)
//     on a free port without encryption, asking for user "mailer" and password "s3cret":
//     { host, port, user, password, received() (the accepted messages: { to, data, login, ... }) };
//   `pkgAs(name, title)`: a package made by that team member through the API, holding an update of
//     "Page 1"; answers its id;
//   `publishPage(title, newTitle)`: the owner changes a page's title in a package of its own, the
//     two reviewers approve and the owner publishes it; answers the package id.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { paths } from '../lib/fixtures.mjs';
import { test as base } from '../work/fixtures.mjs';
export { check, dialogShots, expect, expectAccessible } from '../work/fixtures.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

async function startSMTP() {
  const dir = mkdtempSync(join(paths.work, 'smtp-'));
  const record = join(dir, 'mails.jsonl');
  const proc = spawn('/usr/bin/python3', [join(root, 'internal/notify/testdata/smtp_server.py'), '--mode', 'plain', '--auth', 'plain-login', '--record', record], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  proc.stderr.on('data', (d) => (out += d));
  const lines = createInterface({ input: proc.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the SMTP server did not start:\n${out}`)), 30000);
    lines.on('line', (l) => {
      const m = /^PORT (\d+)/.exec(l);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.once('exit', () => reject(new Error(`the SMTP server ended:\n${out}`)));
  });
  const received = () => {
    try {
      return readFileSync(record, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  };
  const stop = async () => {
    if (proc.exitCode === null) {
      const done = new Promise((r) => proc.once('exit', r));
      proc.stdin.end();
      const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
      await done;
      clearTimeout(t);
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return { host: '127.0.0.1', port, user: 'mailer', password: 's3cret', received, stop };
}

export const test = base.extend({
  tpSeed: [{ name: 'notify', connect: false, pages: 0, items: 0 }, { scope: 'worker', option: true }],

  smtp: [
    async ({}, use) => {
      const s = await startSMTP();
      try {
        await use(s);
      } finally {
        await s.stop();
      }
    },
    { scope: 'worker' },
  ],

  pkgAs: async ({ work }, use) => {
    await use(async (name, title) => {
      const api = await work.api(name);
      const { package: p } = await api.must('POST', `/workspaces/${work.ws.id}/packages`, { title, description: '' }, 201);
      await api.must('POST', `/packages/${p.id}/items`, { kind: 'page', op: 'update', id: work.pageId('Page 1') }, 201);
      return p.id;
    });
  },

  publishPage: async ({ work }, use) => {
    await use(async (title, newTitle) => {
      const olivia = await work.api('olivia');
      const { package: p } = await olivia.must('POST', `/workspaces/${work.ws.id}/packages`, { title: `Publish ${newTitle}`, description: '' }, 201);
      const item = await olivia.must('POST', `/packages/${p.id}/items`, { kind: 'page', op: 'update', id: work.pageId(title) }, 201);
      await olivia.must('PUT', `/packages/${p.id}/items/${item.id}`, { data: { title: newTitle } });
      await olivia.must('POST', `/packages/${p.id}/submit`);
      await (await work.api('rex')).must('POST', `/packages/${p.id}/approve`, {});
      await (await work.api('rita')).must('POST', `/packages/${p.id}/approve`, {});
      const done = await olivia.must('POST', `/packages/${p.id}/publish`, {});
      if (done.publish_outcome?.state !== 'published') throw new Error(`publishing ${title}: ${JSON.stringify(done.publish_outcome)}`);
      return p.id;
    });
  },
});
