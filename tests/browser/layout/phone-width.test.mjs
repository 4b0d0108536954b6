// At phone width (360 px) no screen is wider than the window, with long names, titles and
// addresses in it: every screen of the map as the administrator (axe-checked there too), and the
// editor with long block summaries, two nested blocks open and a nested rich text being typed into.
import { check, expect, expectAccessible, test } from '../editor/fixtures.mjs';

const phone = { width: 360, height: 780 };

// The page's width against the window's, and the elements that reach past the window's right edge
// (the innermost few, to name the cause when it fails).
const measure = (page) =>
  page.evaluate(() => {
    const over = [...document.querySelectorAll('body *')]
      .filter((el) => el.getBoundingClientRect().right > innerWidth + 0.5 && el.getClientRects().length)
      .filter((el, _, all) => !all.some((o) => o !== el && el.contains(o)))
      .slice(0, 4)
      .map((el) => `${el.tagName}.${[...el.classList].join('.')} ${Math.round(el.getBoundingClientRect().right)} px`);
    return {
      page: document.documentElement.scrollWidth,
      window: innerWidth,
      scrolledX: scrollX,
      over,
    };
  });

async function fitsWindow(page, what) {
  const m = await measure(page);
  await check(`${what}: no wider than the window`, m.page <= m.window && m.scrolledX === 0, m);
}

const long = {
  workspace: 'Regional newsroom of the northern districts, the islands and the weekend supplement',
  description: 'Every page, article and global block of the regional edition; the desk reviews before the evening shift hands over to the night editors.',
  pkg: 'Winter timetable of the ferries between the mainland harbour and the outer islands, with every changed departure',
  group: 'Night desk editors of the regional edition and the weekend pages',
  user: 'Maximiliane Alexandra von Hohenberg-Schwarzenfeld',
  comment:
    'The harbour master’s office confirmed the times; see https://example.org/news/2026/12/harbour-masters-office-confirms-the-winter-timetable-of-the-ferries for the full announcement.',
};
// A block summary much wider than a phone, in a nested list and at the top.
const story = '<p>The harbour master’s office confirmed on Tuesday that the ferry timetable for the winter season changes from the first of December</p>';

// Long names everywhere a screen shows one: a user, a group, a workspace with a long stage name,
// a package with a long title, an item and a comment holding a long address.
async function seedLong(tp, ed, tag) {
  const api = tp.api;
  const login = `hohenberg-${tag.replace(/\W+/g, '-')}`;
  const user = await api.must(
    'POST',
    '/users',
    { username: login, display_name: long.user, email: `${login}@example.org`, password: 'phone width password 1', role: 'user' },
    201,
  );
  const group = await api.must('POST', '/groups', { name: `${long.group} (${tag})`, description: long.description }, 201);
  await api.must('POST', `/groups/${group.id}/members`, { user_id: user.id });
  const chain = { after_reject: 'restart', stages: [{ name: long.group, rule: 'one', reviewers: [{ user_id: ed.users.rex.id }] }] };
  const ws = await api.must(
    'POST',
    '/workspaces',
    {
      name: `${long.workspace} (${tag})`,
      description: long.description,
      mounts: [{ kind: 'page', ref: ed.root.id }],
      owners: [{ user_id: ed.users.mia.id }],
      members: [{ user_id: user.id }],
      chain,
    },
    201,
  );
  const mia = await ed.api('mia');
  const pkg = await mia.must('POST', `/workspaces/${ws.id}/packages`, { title: long.pkg }, 201);
  const pkgId = pkg.package?.id ?? pkg.id;
  const item = await mia.must('POST', `/packages/${pkgId}/items`, { kind: 'page', op: 'update', id: ed.root.id }, 201);
  const comment = await mia.must('POST', `/packages/${pkgId}/comments`, { body: long.comment }, 201);
  return { user: user.id, group: group.id, ws: ws.id, pkg: pkgId, item: item.id, comment: comment.comments.at(-1).id };
}

// The map in three walks, each short enough for a loaded machine.
const walks = {
  work: (s) => [
    '/',
    '/workspaces',
    `/workspaces/${s.ws}`,
    `/workspaces/${s.ws}/team`,
    `/packages/${s.pkg}`,
    `/packages/${s.pkg}/comment/${s.comment}`,
    `/packages/${s.pkg}/items/${s.item}`,
    '/translations',
    '/files',
    '/notifications',
    '/account',
    '/settings/notifications',
    '/help',
  ],
  'people and rights': (s) => [
    '/admin/users',
    `/admin/users/${s.user}`,
    `/admin/users/${s.user}/rights`,
    '/admin/groups',
    `/admin/groups/${s.group}`,
    '/admin/permissions',
    `/admin/permissions/${s.group}`,
    '/admin/workspaces',
    `/admin/workspaces/${s.ws}`,
    '/admin/workspaces/new',
  ],
  'the other administration': () => [
    '/admin/cms',
    '/admin/cms/inbox',
    '/admin/cms/schema',
    '/admin/mail',
    '/admin/sso',
    '/admin/scim',
    '/admin/tokens',
    '/admin/connections',
    '/admin/transfer',
    '/admin/security',
    '/admin/audit',
    '/admin/system',
  ],
};

for (const [n, [part, screens]] of Object.entries(walks).entries()) {
  test(`at phone width every screen of ${part} stays within the window, with long texts`, async ({ page, tp, ed }, testInfo) => {
    const seeded = await seedLong(tp, ed, `walk ${n + 1}.${testInfo.retry}`);
    await page.setViewportSize(phone);
    await tp.signIn(page);
    for (const path of screens(seeded)) {
      await test.step(path, async () => {
        await page.goto(`${tp.url}/#${path}`);
        await expect(page.locator('main h1').first()).toBeVisible();
        await expect(page.locator('main .loading')).toHaveCount(0);
        await fitsWindow(page, path);
        // axe at phone width too, each screen's finding reported without ending the walk.
        await expectAccessible(page).catch((e) => check(`${path}: accessible`, false, e.message));
      });
    }
  });
}

test('the phone editor never scrolls sideways: long summaries, nested blocks open, typing', async ({ page, tp, ed, screenshots }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Phone width (${testInfo.project.name} ${testInfo.retry})`, [{ kind: 'page', op: 'update', id: ed.root.id }]);
  const item = items[0].id;
  const mia = await ed.api('mia');
  const { draft, rev } = await mia.get(`/packages/${id}/items/${item}`);
  const blocks = [
    { id: 'w1', type: 'facts', params: { story }, slots: {} },
    {
      id: 'w2',
      type: 'section',
      params: {
        heading: 'Winter timetable of the ferries between the mainland and the islands',
      },
      slots: {
        content: [
          { id: 'w3', type: 'facts', params: { story }, slots: {} },
          {
            id: 'w4',
            type: 'facts',
            params: {
              story: '<p>Boats leave from quay one.</p>',
              site: 'https://example.org/news/2026/12/harbour-masters-office-confirms-the-winter-timetable',
            },
            slots: {},
          },
        ],
      },
    },
  ];
  await mia.must('PUT', `/packages/${id}/items/${item}`, {
    data: { ...draft, blocks },
    rev,
  });

  await page.setViewportSize(phone);
  await ed.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${item}`);
  const block = (bid) => page.locator(`li.ed-block[data-block="${bid}"]`);
  const head = (bid) => block(bid).locator('.ed-block-head .ed-block-title').first();
  await expect(head('w1')).toBeVisible();
  await fitsWindow(page, 'the form with long summaries, every block closed');

  await head('w2').click();
  await head('w4').click();
  await expect(head('w4')).toHaveAttribute('aria-expanded', 'true');
  await fitsWindow(page, 'a section and a block inside it open');

  // The summary lines are cut inside their rows, the nested one too.
  for (const bid of ['w1', 'w3']) {
    const line = await block(bid)
      .locator('.ed-block-line')
      .evaluate((el) => {
        const row = el.closest('.ed-block').getBoundingClientRect();
        return {
          cut: el.scrollWidth > el.clientWidth,
          ellipsis: getComputedStyle(el).textOverflow,
          inside: el.getBoundingClientRect().right <= row.right + 0.5,
        };
      });
    await check(`the summary of ${bid} ends with an ellipsis inside its row`, line.cut && line.ellipsis === 'ellipsis' && line.inside, line);
  }

  const storyBox = block('w4').getByRole('textbox', { name: 'Story' });
  await storyBox.click();
  await page.keyboard.press('End');
  for (const words of [' and from quay two', ' on Sundays and holidays']) {
    await page.keyboard.type(words, { delay: 0 });
    await fitsWindow(page, `typing "${words}" into the nested rich text`);
  }
  await expect(storyBox).toContainText('quay one. and from quay two on Sundays and holidays');
  const toolbar = await block('w4')
    .getByRole('toolbar', { name: 'Formatting of Story' })
    .evaluate((el) => ({
      left: el.getBoundingClientRect().left,
      right: el.getBoundingClientRect().right,
    }));
  await check('the nested toolbar is wholly in the window', toolbar.left >= 0 && toolbar.right <= phone.width, toolbar);
  // Stored before the pictures' reload: unsaved typing would make the reload ask first.
  await page.keyboard.press('Control+s');
  await expect(page.getByRole('status').filter({ hasText: /Saved at/ })).toBeVisible();

  await screenshots(page, 'editor-phone-long-summary', '.ed-bar', async (p) => {
    for (const bid of ['w2', 'w4']) {
      const h = p.locator(`li.ed-block[data-block="${bid}"] .ed-block-head .ed-block-title`).first();
      if ((await h.getAttribute('aria-expanded')) !== 'true') await h.click();
    }
  });
});
