// The page as the program serves it, in Debian's chromium, with a fake host that records every
// command and answers it from a table: start-up, the title bar and the theme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, openPage, sent, cmds, waitForCmd, openReply, STARTUP } from './page_harness.mjs';

before(launch);
after(shutdown);

test('start-up posts its commands in order with ids from 1', async () => {
  const { page, context, errors } = await openPage({ answers: { recent_get: { recent: ['/data/最近 的.zip'] } } });
  const messages = await sent(page);
  assert.deepEqual(messages.map((m) => [m.id, m.cmd]), [...STARTUP, 'ui_ready'].map((c, i) => [i + 1, c]));
  assert.equal(await page.textContent('#qv-status-msg'), '就绪');
  await page.waitForSelector('#qv-recent li');
  assert.equal(await page.textContent('#qv-recent .qv-recent-name'), '最近 的.zip');
  assert.equal(await page.textContent('#qv-recent .qv-recent-dir'), '/data');
  // Each name of the path between FSI and PDI: its direction moves nothing beside it.
  assert.equal(await page.getAttribute('#qv-recent button', 'title'), '/\u2068data\u2069/\u2068最近 的.zip\u2069');
  assert.equal(await page.title(), 'Quarvel');
  assert.deepEqual(errors, []);
  await context.close();
});

test('start arguments: extract opens the first path, otherwise paths go through the drop routing', async () => {
  const path = '/home/u/压缩 包.zip';
  const argv = encodeURIComponent(JSON.stringify([path, '/home/u/b.txt']));
  const cases = [
    [`?action=extract&argv=${argv}`, [...STARTUP, 'open', 'ui_ready']],
    // A plain file starts a new archive (its metadata asked once the page is ready); the archive
    // waits until the file is in it, and then the unsaved-changes question comes first.
    [`?argv=${argv}`, [...STARTUP, 'ui_ready', 'path_stats']],
    [`?argv=${encodeURIComponent(JSON.stringify(['/home/u/b.txt']))}`, [...STARTUP, 'ui_ready', 'path_stats']],
    ['?action=extract&argv=%5B%5D', [...STARTUP, 'ui_ready']],
    ['?argv=not-json', [...STARTUP, 'ui_ready']],
  ];
  for (const [query, expected] of cases) {
    const { page, context, errors } = await openPage({}, { query });
    if (expected.includes('path_stats')) await waitForCmd(page, 'path_stats');
    if (query === `?argv=${argv}`) {
      await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
      assert.equal(await page.textContent('#qv-confirm-title'), '有未保存的更改');
    }
    const messages = await sent(page);
    assert.deepEqual(messages.map((m) => m.cmd), expected, query);
    assert.deepEqual(messages.map((m) => m.id), expected.map((_, i) => i + 1), query);
    const open = messages.find((m) => m.cmd === 'open');
    if (open) assert.equal(open.path, path);
    assert.deepEqual(errors, [], query);
    await context.close();
  }
});

test('an archive opened from the start arguments keeps its status when booted arrives later', async () => {
  const path = '/home/u/a.zip';
  const { page, context, errors } = await openPage({ answers: { open: openReply(path, ['x.txt', 'y.txt']), recent_get: { recent: [] } } },
    { query: `?argv=${encodeURIComponent(JSON.stringify([path]))}` });
  const opened = '已打开 a.zip · 2 个条目 · ZIP';
  await page.waitForFunction((t) => document.getElementById('qv-status-msg').textContent === t, opened);
  await page.evaluate(() => window.qv.booted());
  assert.equal(await page.textContent('#qv-status-msg'), opened);
  assert.deepEqual(errors, []);
  await context.close();
});

test('an opened archive names the window', async () => {
  const { page, context } = await openPage({ answers: { open: { path: '/x/档案.7z', format: '7z', size: 5 } } },
    { query: `?argv=${encodeURIComponent(JSON.stringify(['/x/档案.7z']))}` });
  // The name between FSI and PDI: its direction cannot move the rest of the title.
  await page.waitForFunction(() => document.title === '\u2068档案.7z\u2069 - Quarvel');
  assert.equal(await page.textContent('#qv-tb-title'), 'Quarvel — 档案.7z');
  await context.close();
});

test('the title bar sends the window commands', async () => {
  const { page, context } = await openPage();
  const base = (await sent(page)).length;
  const drag = await page.locator('#qv-drag').boundingBox();
  await page.mouse.move(drag.x + 200, drag.y + 17);
  await page.mouse.down();
  await page.mouse.up();
  await page.dblclick('#qv-tb-title');
  await page.click('#qv-tb-min');
  await page.click('#qv-tb-max');
  const grip = await page.locator('#qv-grip').boundingBox();
  await page.mouse.move(grip.x + 7, grip.y + 7);
  await page.mouse.down();
  await page.mouse.up();
  await page.click('#qv-tb-close');
  await waitForCmd(page, 'quit');
  const after = (await cmds(page)).slice(base);
  // The double-click's first press drags; its second press starts no drag; buttons never drag.
  assert.deepEqual(after, ['win_drag', 'win_drag', 'win_max', 'win_min', 'win_max', 'win_resize', 'quit']);
  const quit = (await sent(page)).at(-1);
  assert.deepEqual(Object.keys(quit), ['id', 'cmd']);
  await context.close();
});

test('the maximized state switches the maximize button', async () => {
  const { page, context } = await openPage();
  const state = () => page.evaluate(() => {
    const b = document.getElementById('qv-tb-max');
    return [b.title, b.querySelector('use').getAttribute('href'), document.body.classList.contains('qv-maximized')];
  });
  await page.evaluate(() => window.qv._winState({ maximized: true }));
  assert.deepEqual(await state(), ['还原', '#i-restore', true]);
  await page.evaluate(() => window.qv._winState({ maximized: false }));
  assert.deepEqual(await state(), ['最大化', '#i-square', false]);
  await context.close();
});

test('a stored dark theme paints dark from the start and booted tells the host', async () => {
  const { page, context } = await openPage({ theme: 'dark' });
  const first = await page.evaluate(() => [document.documentElement.style.colorScheme,
    getComputedStyle(document.body).backgroundColor]);
  assert.deepEqual(first, ['dark', 'rgb(23, 20, 15)']);
  await page.evaluate(() => window.qv.booted());
  await waitForCmd(page, 'set_theme');
  const setTheme = (await sent(page)).filter((m) => m.cmd === 'set_theme');
  assert.deepEqual(setTheme.map((m) => m.mode), ['dark']);
  assert.equal(await page.getAttribute('#qv-btn-theme', 'title'), '切换为浅色主题');
  assert.equal(await page.getAttribute('#qv-btn-theme use', 'href'), '#i-sun');
  await context.close();

  const light = await openPage({});
  assert.equal(await light.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(242, 241, 238)');
  assert.equal(await light.page.getAttribute('#qv-btn-theme', 'title'), '切换为深色主题');
  await light.context.close();
});

test('on a dark system the theme button goes to light, then back to the system choice', async () => {
  const { page, context } = await openPage({ theme: 'system', answers: { settings_save: { saved: true } } }, { colorScheme: 'dark' });
  // Reduced motion still gives every change a transition of a hundredth of a millisecond, which
  // ends with the next frame: the colour is read once it has settled.
  const background = async () => {
    const read = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const first = await read();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const settled = await read();
    return settled === first ? settled : background();
  };
  await page.click('#qv-btn-theme');
  assert.equal(await page.inputValue('#qv-set-theme'), 'light');
  assert.equal(await background(), 'rgb(242, 241, 238)');
  // A change of the system theme before the autosave has stored the choice keeps the choice.
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await page.waitForFunction((dark) => matchMedia('(prefers-color-scheme: dark)').matches === dark, colorScheme === 'dark');
    assert.equal(await background(), 'rgb(242, 241, 238)');
  }
  await page.click('#qv-btn-theme');
  assert.equal(await page.inputValue('#qv-set-theme'), 'system');
  assert.equal(await background(), 'rgb(23, 20, 15)');
  // The autosave of the first choice may come between the clicks on a busy machine.
  const modes = (await sent(page)).filter((m) => m.cmd === 'set_theme').map((m) => m.mode)
    .filter((m, k, all) => k === 0 || all[k - 1] !== m);
  assert.deepEqual(modes.slice(0, 2), ['light', 'system']);
  // The autosave stores the choice.
  await page.waitForFunction(() => localStorage.getItem('qv_theme') === 'system' &&
    window.__sent.filter((m) => m.cmd === 'set_theme').length >= 3);
  await context.close();
});

test('a change of the system preference previews the system theme again', async () => {
  const { page, context } = await openPage({ theme: 'system' });
  await page.emulateMedia({ colorScheme: 'dark' });
  await waitForCmd(page, 'set_theme');
  assert.deepEqual((await sent(page)).filter((m) => m.cmd === 'set_theme').map((m) => m.mode), ['system']);
  assert.equal(await page.getAttribute('#qv-btn-theme', 'title'), '切换为浅色主题');
  await context.close();
});

test('closing saves a waiting settings change before quit', async () => {
  const { page, context } = await openPage({ theme: 'system', answers: { settings_save: { saved: true } } });
  await page.click('#qv-btn-settings');
  await page.selectOption('#qv-set-theme', 'dark');
  await page.evaluate(() => window.qv.requestClose());
  await waitForCmd(page, 'quit');
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_theme')), 'dark');
  const tail = (await cmds(page)).slice(-3);
  assert.deepEqual(tail, ['settings_save', 'set_theme', 'quit']);
  await context.close();
});

test('views: home button disabled at home, settings reloads the settings', async () => {
  const { page, context } = await openPage();
  assert.equal(await page.isDisabled('#qv-btn-home'), true);
  const before = (await cmds(page)).filter((c) => c === 'settings_get').length;
  await page.click('#qv-btn-settings');
  assert.equal(await page.isVisible('#qv-view-settings'), true);
  assert.equal(await page.isVisible('#qv-view-home'), false);
  assert.equal(await page.isDisabled('#qv-btn-home'), false);
  assert.match(await page.getAttribute('#qv-btn-settings', 'class'), /\bon\b/);
  await waitForCmd(page, 'settings_get', before + 1);
  // Its failure shows as an error notice.
  await page.waitForSelector('.qv-toast.err');
  await page.click('#qv-btn-home');
  assert.equal(await page.isVisible('#qv-view-home'), true);
  await context.close();
});

test('answers delivered as host messages settle commands too', async () => {
  const { page, context } = await openPage({ answers: { recent_get: { recent: ['/m/通过消息.zip'] } }, viaMessage: ['recent_get'] });
  await page.waitForSelector('#qv-recent li');
  assert.equal(await page.textContent('#qv-recent .qv-recent-name'), '通过消息.zip');
  await context.close();
});

test('an uncaught script error shows in the document title', async () => {
  const { page, context } = await openPage();
  await page.evaluate(() => setTimeout(() => { throw new Error('坏了'); }, 0));
  await page.waitForFunction(() => document.title.startsWith('Quarvel 脚本错误: '));
  assert.match(await page.title(), /^Quarvel 脚本错误: .*坏了 @(\d+|\?)$/);
  await context.close();
});

test('the served markup holds every icon and the title-bar flag', async () => {
  const { page, context } = await openPage();
  const ids = await page.evaluate(() => [...document.querySelectorAll('svg.qv-sprite symbol')].map((s) => s.id));
  assert.equal(ids.length, 59);
  assert.ok(ids.includes('i-restore') && ids.includes('i-trending-down'));
  const uses = await page.evaluate(() => [...document.querySelectorAll('use')].map((u) => u.getAttribute('href')));
  for (const href of uses) assert.ok(ids.includes(href.slice(1)), href);
  assert.equal(await page.getAttribute('#qv-titlebar', 'data-custom'), 'true');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  await context.close();
});
