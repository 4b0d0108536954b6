// The help view: in each language a cross-reference from the editors' manual leads to the
// administrators' manual and lands on its heading; the help button of a screen opens its section;
// "API" says that it exists in German only; the allowlist pass keeps nothing active of hostile
// markup.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, expectAccessible, test } from '../lib/fixtures.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const admin = join(here, '..', '..', '..', 'admin');

async function open(page, tp, lang, route) {
  await page.goto(tp.url + '/');
  await page.evaluate((l) => localStorage.setItem('tp-lang', l), lang);
  await page.goto(tp.url + '/#' + route);
  await page.reload();
  await expect(page.locator('.help-doc h1')).toBeVisible();
}

// The heading is in view and not under the top bar.
async function landed(page, id) {
  const heading = page.locator('#help-' + id);
  await expect(heading).toBeInViewport();
  await expect.poll(() => heading.evaluate((e) => e.getBoundingClientRect().top - document.querySelector('.topbar').getBoundingClientRect().bottom)).toBeGreaterThanOrEqual(0);
  return heading;
}

test('in every language a cross-reference lands on the other manual’s heading', async ({ tp, page, screenshots }) => {
  await tp.signIn(page);
  for (const lang of ['en', 'de', 'fr', 'it', 'es']) {
    await test.step(lang, async () => {
      await open(page, tp, lang, '/help/REDAKTION/uebersetzungen');
      await expect(page.locator('.help-doc')).toHaveAttribute('lang', lang);
      await landed(page, 'uebersetzungen');
      await page.locator('.help-doc a[href="#/help/ADMIN/uebersetzungsablauf"]').first().click();
      await expect(page).toHaveURL(/#\/help\/ADMIN\/uebersetzungsablauf$/);
      await expect(await landed(page, 'uebersetzungsablauf')).toBeFocused();
      await expect(page.locator('.help-doc')).toHaveAttribute('lang', lang);
      await expect(page.locator('.help-manuals a[aria-current="page"]')).toHaveText(/./);
      // A link of the contents stays inside the manual.
      const entry = page.locator('.help-toc a[href="#/help/ADMIN/webhook"]');
      await expect(entry).toHaveCount(1);
    });
  }
  await expectAccessible(page, { include: 'main' });
  await screenshots(page, 'help', '.help-doc h1');
});

test('the help button opens the section of the screen; API says it is German', { tag: '@phone' }, async ({ tp, page }) => {
  await tp.signIn(page);
  await open(page, tp, 'en', '/help/API');
  await expect(page.getByText('This manual is available in German only.')).toBeVisible();
  await expect(page.locator('.help-doc')).toHaveAttribute('lang', 'de');
  for (const [route, target] of [
    ['/admin/users', '/help/ADMIN/benutzer-und-rollen'],
    ['/account', '/help/REDAKTION/eigenes-konto'],
    ['/workspaces', '/help/REDAKTION/arbeitsbereiche-und-pakete'],
  ]) {
    await page.goto(tp.url + '/#' + route);
    await page.getByRole('link', { name: 'Help for this page' }).click();
    await expect(page).toHaveURL(new RegExp('#' + target + '$'));
    await landed(page, target.split('/').pop());
  }
});

test('the allowlist pass leaves no active content', { tag: '@desktop' }, async ({ tp, page, problems }) => {
  // The browser reports the handler attributes of the hostile text as blocked while parsing it inert.
  problems.allow(/inline event handler|CSP violation: script-src/);
  const require = createRequire(join(admin, 'package.json'));
  const { transformSync } = require('esbuild');
  const source = readFileSync(join(admin, 'src', 'screens', 'help', 'sanitize.ts'), 'utf8');
  const code = transformSync(source, { loader: 'ts', format: 'iife', globalName: 'helpSanitize' }).code;
  await tp.signIn(page);
  await page.goto(tp.url + '/#/help');
  const hostile = [
    '<h2 id="ok" onclick="x()">Title<script>window.bad=1</script></h2>',
    '<p><a href="javascript:alert(1)">js</a> <a href="#inner">in</a> <a href="ADMIN.md#webhook">across</a>',
    '<a href="https://example.org/x">out</a> <a href="//evil.example/">proto</a> <a href="data:text/html,x">data</a></p>',
    '<img src="x" onerror="window.bad=2"><iframe src="/"></iframe><style>body{display:none}</style>',
    '<div style="color:red"><span class="x">kept text</span></div><input type="checkbox" checked><input type="text">',
    '<svg><a href="#x">svg</a></svg><form action="/api"><button>go</button></form>',
  ].join('');
  // Evaluated as an expression through the debugging protocol, outside the page's script policy.
  const out = await page.evaluate(`(() => {
    ${code}
    const div = document.createElement('div');
    div.append(helpSanitize.sanitize(${JSON.stringify(hostile)}));
    return { html: div.innerHTML, bad: window.bad ?? null };
  })()`);
  expect(out.bad).toBeNull();
  expect(out.html).toBe(
    '<h2 id="ok">Title</h2><p><a>js</a> <a href="#inner">in</a> <a href="ADMIN.md#webhook">across</a>' +
      '<a href="https://example.org/x">out</a> <a>proto</a> <a>data</a></p>' +
      'kept text<input type="checkbox" checked="" disabled="">',
  );
});
