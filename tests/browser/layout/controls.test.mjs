// What marks a control out and what lies over it: the outline of every text field, list box and
// rich text stands out 3:1 from what surrounds it in both themes, and at phone width pop-up
// messages leave a form usable.
import { check, expect, test } from '../editor/fixtures.mjs';

// Each visible, enabled text field of the page: its border's contrast with the colour around it
// (the first ancestor with a background, blended over what lies under it); a field whose own fill
// already stands out 3:1 needs no border to be seen. Focus is taken away first: a focused field
// has the focus colour.
const outlines = (page) =>
  page.evaluate(() => {
    document.activeElement?.blur?.();
    const rgba = (s) => {
      const m = s.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const p = m[1]
        .split(/[ ,/]+/)
        .filter(Boolean)
        .map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, under) =>
      top
        .slice(0, 3)
        .map((c, i) => c * top[3] + under[i] * (1 - top[3]))
        .concat(1);
    const backdrop = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = rgba(getComputedStyle(e).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      return layers.reduceRight((under, top) => over(top, under), [255, 255, 255, 1]);
    };
    const lum = (c) => {
      const [r, g, b] = c
        .slice(0, 3)
        .map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    const fields = document.querySelectorAll(
      'input:not([type=checkbox]):not([type=radio]):not([type=hidden]):not([type=file]), select, textarea, [contenteditable=true]',
    );
    return [...fields]
      .filter((el) => !el.disabled && el.getClientRects().length && getComputedStyle(el).visibility === 'visible' && el.offsetWidth > 8)
      .map((el) => {
        // A field drawn without a border of its own sits in a box that draws it (a search field).
        const box = parseFloat(getComputedStyle(el).borderTopWidth) ? el : el.parentElement;
        const around = backdrop(box.parentElement);
        const style = getComputedStyle(box);
        const border = over(rgba(style.borderTopColor), around);
        const fill = over(rgba(style.backgroundColor), around);
        const name = el.getAttribute('aria-label') || el.labels?.[0]?.textContent || el.name || el.id || el.tagName;
        return {
          name: name.trim().slice(0, 40),
          border: Math.round(ratio(border, around) * 100) / 100,
          fill: Math.round(ratio(fill, around) * 100) / 100,
        };
      });
  });

test('the outlines of text fields stand out 3:1 in both themes', async ({ page, tp, ed }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Outlines (${testInfo.project.name} ${testInfo.retry})`, [{ kind: 'page', op: 'update', id: ed.root.id }]);
  await ed.signIn(page, 'mia');
  const screens = [
    ['the account', '/account', () => expect(page.getByRole('heading', { level: 1 })).toBeVisible()],
    [
      'the editor with a block of every kind of field open',
      `/packages/${id}/items/${items[0].id}`,
      async () => {
        await page.locator('li.ed-block[data-block="f1"] .ed-block-title').first().click();
        await expect(page.locator('li.ed-block[data-block="f1"]').getByRole('textbox', { name: 'Story' })).toBeVisible();
      },
    ],
    ['the workspace’s packages', `/workspaces/${ed.ws.id}`, () => expect(page.getByRole('heading', { level: 1 })).toBeVisible()],
    ['the package', `/packages/${id}`, () => expect(page.getByRole('combobox', { name: 'New comment' })).toBeVisible()],
  ];
  for (const [what, path, ready] of screens) {
    await page.goto(`${tp.url}/#${path}`);
    await ready();
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      // The screen's fields arrive with its data, after its heading.
      let found = [];
      await expect.poll(async () => (found = await outlines(page)).length).toBeGreaterThan(0);
      const faint = found.filter((f) => f.border < 3 && f.fill < 3);
      await check(`${what}, ${theme}: ${found.length} fields, none under 3:1`, found.length > 0 && faint.length === 0, faint);
    }
  }
});

test('at phone width pop-up messages leave the rights form in reach', async ({ page, tp, ed }, testInfo) => {
  const phone = { width: 360, height: 780 };
  await tp.api.must('POST', '/notifications/read', { all: true });
  await page.setViewportSize(phone);
  await tp.signIn(page);
  const live = page.waitForResponse((r) => r.url().includes('/notifications/stream'));
  await page.goto(`${tp.url}/#/admin/users/${ed.users.mia.id}/rights`);
  await expect(page.getByRole('heading', { level: 1 })).toBeVisible();
  await expect(page.locator('main .loading')).toHaveCount(0);
  await live;

  // Three packages each mention the administrator: three pop-ups at once.
  const mia = await ed.api('mia');
  for (const n of [1, 2, 3]) {
    const { id } = await ed.pkg('mia', `Pop-up ${n} of the winter timetable for the islands (${testInfo.project.name} ${testInfo.retry})`, []);
    await mia.must('POST', `/packages/${id}/comments`, { body: `@${tp.admin.username} please read the timetable` }, 201);
  }
  await expect(page.locator('.toast')).toHaveCount(3);
  const shown = page.locator('.toast:visible');
  await check('one pop-up is shown at a time', (await shown.count()) === 1, await shown.count());
  await expect(shown.last()).toContainText('Pop-up 3');

  // Scrolled to its end, no control of the form lies under the pop-up.
  const covered = await page.evaluate(() => {
    document.scrollingElement.scrollTo(0, document.scrollingElement.scrollHeight);
    const pops = [...document.querySelectorAll('.toast')].filter((t) => t.getClientRects().length).map((t) => t.getBoundingClientRect());
    return [...document.querySelectorAll('main :is(input, select, textarea, button, a)')]
      .filter((el) => el.getClientRects().length)
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.bottom > 0 && r.top < innerHeight && pops.some((p) => r.bottom > p.top && r.top < p.bottom && r.right > p.left && r.left < p.right);
      })
      .map((el) => el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30) || el.tagName);
  });
  await check('at the end of the page no control lies under a pop-up', covered.length === 0, covered);
});
