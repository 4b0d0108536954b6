// Remote mode against a linked installation that answers what it likes (played by a fake CMS
// program, whose faults answer any address): a page it serves at an API address, the script that
// page loads from another API address, and its visual-editor script loaded by a page of this
// origin never run here; its editor script still runs in the preview frame of its own preview.
import { startFakeCMS } from '../lib/fixtures.mjs';
import { check, expect, test } from './fixtures.mjs';

test('a linked installation’s pages and scripts do not run in this origin', { tag: '@desktop' }, async ({ page, installation, problems }) => {
  const first = await installation('admin');
  const other = await startFakeCMS('linked-token');
  try {
    const answer = (path, type, body) =>
      other.api('POST', '/_fake/faults', { path, status: 200, headers: [['Content-Type', type]], body }).then((r) => expect(r.status).toBe(204));
    await answer('/api/v1/system', 'application/json', JSON.stringify({ version: 'dev', schema_version: 1, user: 'mallory' }));
    await answer('/api/v1/run.js', 'text/javascript', "localStorage.setItem('linked', 'api script ran');");
    await answer('/api/v1/page', 'text/html; charset=utf-8', '<!doctype html><title>linked</title><script src="/api/v1/run.js"></script>');
    await answer(
      '/preview-editor.js',
      'text/javascript',
      "if (window.parent !== window) window.parent.postMessage('linked editor ran', '*'); else localStorage.setItem('linked', 'editor script ran');",
    );
    await answer('/preview/', 'text/html; charset=utf-8', '<!doctype html><title>preview</title><p>theirs</p><script src="/preview-editor.js?v=theirs"></script>');
    const { id } = await first.api.must('POST', '/connections', { name: 'Linked', url: other.url, token: 'linked-token' }, 201);
    await page.context().addCookies([
      { name: 'tp_session', value: first.api.cookie.slice('tp_session='.length), url: first.url },
      { name: 'tp_remote', value: String(id), url: first.url },
    ]);
    const ran = () => page.evaluate(() => localStorage.getItem('linked'));

    await test.step('a page at an API address is a download, and its script does not run', async () => {
      const download = page.waitForEvent('download', { timeout: 10000 }).catch(() => null);
      await page.goto(first.url + '/api/v1/page').catch(() => {});
      const got = await download;
      await page.goto(first.url + '/healthz');
      expect(await ran(), 'a script of the linked installation ran in this origin').toBeNull();
      await check('the page came as a download', got !== null, got?.suggestedFilename());
    });

    await test.step('its editor script is no script for this origin’s pages', async () => {
      problems.allow(/Refused to execute script from .*preview-editor\.js.*MIME type \('application\/octet-stream'\)/);
      const loaded = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const s = document.createElement('script');
            s.src = '/preview-editor.js?v=theirs';
            s.onload = () => resolve('loaded');
            s.onerror = () => resolve('refused');
            document.head.append(s);
          }),
      );
      expect(await ran(), 'a script of the linked installation ran in this origin').toBeNull();
      expect(loaded).toBe('refused');
    });

    await test.step('its editor script still runs in the preview frame', async () => {
      const message = await page.evaluate(
        () =>
          new Promise((resolve) => {
            addEventListener('message', (e) => resolve(e.data));
            setTimeout(() => resolve('no message'), 10000);
            const frame = document.createElement('iframe');
            frame.src = '/preview/abc';
            document.body.append(frame);
          }),
      );
      expect(message).toBe('linked editor ran');
      await expect(page.frameLocator('iframe').getByText('theirs')).toBeVisible();
    });
  } finally {
    await other.stop();
  }
});
