// Dialogs, the password rule, long tasks, toasts and menus, in chromium with the fake host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, openPage, sent, waitForCmd, lastOf, openReply, openArchive } from './page_harness.mjs';

before(launch);
after(shutdown);

const NAMES = ['a/', 'a/x.txt', 'a/y.txt', 'b/c.txt', 'd.txt', 'e.txt'];
const visibleDialog = (page) => page.evaluate(() => {
  const d = document.querySelector('.qv-dialog:not([hidden])');
  return d ? d.id : null;
});
const activeId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const status = (page) => page.textContent('#qv-status-msg');

test('a dialog takes the focus, keeps Tab inside, and gives the focus back', async () => {
  const { page, context, errors } = await openPage();
  await openArchive(page, openReply('/t/a.zip', NAMES));
  await page.focus('#qv-list');
  await page.keyboard.press('End');
  await page.keyboard.press('Delete');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  await page.waitForFunction(() => document.activeElement.id === 'qv-confirm-cancel');
  assert.equal(await page.getAttribute('#qv-dlg-confirm', 'role'), 'dialog');
  assert.equal(await page.getAttribute('#qv-dlg-confirm', 'aria-modal'), 'true');
  assert.equal(await page.evaluate(() => document.querySelector('.qv-views').inert), true);
  const order = [];
  for (let k = 0; k < 3; k++) { await page.keyboard.press('Tab'); order.push(await activeId(page)); }
  await page.keyboard.press('Shift+Tab');
  order.push(await activeId(page));
  assert.deepEqual(order, ['qv-confirm-ok', 'qv-confirm-cancel', 'qv-confirm-ok', 'qv-confirm-cancel']);
  assert.equal(await page.textContent('#qv-confirm-body'),
    '将移除选中的 1 项。\n变更先暂存，保存（Ctrl+S）后才写入压缩包；保存前关闭可放弃。');
  await page.keyboard.press('Escape');
  assert.equal(await visibleDialog(page), null);
  assert.equal(await activeId(page), 'qv-list');
  assert.equal(await page.evaluate(() => document.querySelector('.qv-views').inert), false);
  // A press on the mask closes the top dialog too.
  await page.keyboard.press('Delete');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  await page.mouse.click(5, 300);
  assert.equal(await visibleDialog(page), null);
  assert.deepEqual(errors, []);
  await context.close();
});

// A dialog opened from a menu has no opener to give the focus back to. Closed with Esc, it must
// not keep the focus in its hidden field until the browser's next layout: a key pressed in that
// moment (Ctrl+N at once after Esc, as on a loaded machine) reaches the page. Both keys are sent
// in one task, so no layout comes between them.
test('a key pressed as a dialog opened from a menu closes reaches the page', async () => {
  const { page, context, errors } = await openPage();
  await openArchive(page, openReply('/t/a.zip', NAMES));
  await page.click('.qv-menu[data-menu="archive"]');
  await page.locator('.qv-ctx .qv-mi', { hasText: '转换为其他格式…' }).click();
  await page.waitForSelector('#qv-dlg-convert:not([hidden])');
  await page.focus('#qv-cv-out');
  const after = await page.evaluate(() => {
    const press = (init) => document.activeElement.dispatchEvent(
      new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
    press({ key: 'Escape', code: 'Escape' });
    const focused = document.activeElement.id || document.activeElement.tagName;
    press({ key: 'n', code: 'KeyN', ctrlKey: true });
    return { focused, dialog: document.getElementById('qv-dlg-convert').hidden };
  });
  assert.deepEqual(after, { focused: 'BODY', dialog: true });
  assert.match(await status(page), /^新压缩包（未保存）/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the progress dialog ignores Esc; its cancel sends cancel and the task ends quietly', async () => {
  const { page, context, errors } = await openPage({ answers: { open: '__hold', cancel: { cancelled: true } } });
  await page.evaluate(() => window.qv._dropped(['/t/大.zip']));
  await page.waitForSelector('#qv-dlg-progress:not([hidden])');
  assert.equal(await page.textContent('#qv-prog-title'), '正在打开压缩包');
  assert.equal(await status(page), '正在打开 /t/大.zip …');
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 300);
  assert.equal(await visibleDialog(page), 'qv-dlg-progress');
  // While it runs, drops are refused.
  await page.evaluate(() => window.qv._dropped(['/t/其他.txt']));
  await page.waitForSelector('.qv-toast.warn');
  assert.equal(await page.textContent('.qv-toast.warn .qv-toast-text'), '已有任务正在进行，请稍候');
  await page.click('#qv-prog-cancel');
  await waitForCmd(page, 'cancel');
  assert.equal(await page.isDisabled('#qv-prog-cancel'), true);
  assert.equal(await status(page), '正在取消…');
  const open = await lastOf(page, 'open');
  await page.evaluate((id) => window.__reply(id, { __error: { code: 3, message: '已取消' } }), open.id);
  await page.waitForSelector('#qv-dlg-progress', { state: 'hidden' });
  assert.equal(await status(page), '已取消');
  assert.equal(await page.locator('.qv-toast.err').count(), 0);
  assert.equal(await page.isVisible('#qv-view-home'), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a long task refuses a second one while it runs', async () => {
  const { page, context } = await openPage({ answers: { open: '__hold', recent_get: { recent: ['/t/second.zip'] } } });
  await page.waitForSelector('.qv-recent-item');
  await page.evaluate(() => window.qv._dropped(['/t/first.zip']));
  await page.waitForSelector('#qv-dlg-progress:not([hidden])');
  // Behind the inert shell only a script can click; the task guard still refuses.
  await page.evaluate(() => document.querySelector('.qv-recent-item').click());
  await page.waitForSelector('#qv-dlg-message:not([hidden])');
  assert.equal(await page.textContent('#qv-message-body'), '已有任务正在进行，请稍候');
  assert.equal((await sent(page)).filter((m) => m.cmd === 'open').length, 1);
  await page.click('#qv-message-ok');
  assert.equal(await visibleDialog(page), 'qv-dlg-progress');
  await context.close();
});

test('the password rule: the remembered password once, then the dialog with the native message', async () => {
  const { page, context, errors } = await openPage({ answers: { pw_get: { password: 'remembered' }, pw_set: {} } });
  await page.evaluate(() => {
    window.__handlers.open = (m) => m.password === 'right'
      ? { path: m.path, format: 'zip', size: 1, isVolume: false, entries: [] }
      : { __error: { code: 2, message: m.password ? '密码错误: ' + m.password : '需要密码' } };
  });
  await page.evaluate(() => window.qv._dropped(['/t/加密.zip']));
  await page.waitForSelector('#qv-dlg-password:not([hidden])');
  await page.waitForFunction(() => document.activeElement.id === 'qv-pw-input');
  assert.equal(await page.textContent('#qv-pw-text'), '「加密.zip」已加密，请输入密码。');
  assert.equal(await page.textContent('#qv-pw-error'), '密码错误: remembered');
  await page.fill('#qv-pw-input', 'wrong');
  await page.click('#qv-pw-show');
  assert.equal(await page.getAttribute('#qv-pw-input', 'type'), 'text');
  await page.check('#qv-pw-remember');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('qv-pw-error').textContent === '密码错误: wrong');
  // Every dialog starts empty and unticked.
  assert.equal(await page.inputValue('#qv-pw-input'), '');
  assert.equal(await page.isChecked('#qv-pw-remember'), false);
  await page.fill('#qv-pw-input', 'right');
  await page.click('#qv-pw-ok');
  await page.waitForFunction(() => document.getElementById('qv-view-browse').classList.contains('active'));
  const messages = await sent(page);
  assert.deepEqual(messages.filter((m) => ['open', 'pw_get', 'pw_set'].includes(m.cmd)).map((m) => [m.cmd, m.password ?? null]),
    [['open', null], ['pw_get', null], ['open', 'remembered'], ['pw_set', 'wrong'], ['open', 'wrong'], ['open', 'right']]);
  assert.equal((await lastOf(page, 'pw_set')).path, '/t/加密.zip');
  assert.equal(await page.textContent('#qv-status-msg'), '已打开 加密.zip · 0 个条目 · ZIP');
  assert.deepEqual(errors, []);
  await context.close();
});

test('cancelling the password dialog ends the open quietly', async () => {
  const { page, context } = await openPage({ answers: { open: { __error: { code: 2, message: '需要密码' } }, pw_get: { password: null } } });
  await page.evaluate(() => window.qv._dropped(['/t/b.7z']));
  await page.waitForSelector('#qv-dlg-password:not([hidden])');
  assert.equal(await page.textContent('#qv-pw-error'), '需要密码');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent === '已取消');
  assert.equal(await visibleDialog(page), null);
  assert.equal(await page.locator('.qv-toast').count(), 0);
  assert.equal((await sent(page)).filter((m) => m.cmd === 'open').length, 1);
  await context.close();
});

test('progress: every shape of report gives one running total that never goes back', async () => {
  // [reports as [phase, done, total, entry], percent text, speed or processed text]
  const cases = [
    ['per entry, done restarting with each entry', [['解压', 50, 100, 'a'], ['解压', 100, 100, 'a'], ['解压', 0, 300, 'b'], ['解压', 300, 300, 'b']], '处理中…', '400 B 已处理'],
    ['one running count while the entry changes', [['解压', 100, 1000, 'a'], ['解压', 300, 1000, 'b'], ['解压', 600, 1000, 'c']], '60.0%', null],
    ['the folder close: done = total, no entry', [['解压', 100, 1000, 'a'], ['解压', 600, 1000, 'b'], ['解压', 1000, 1000, '']], '100.0%', null],
    ['a running count against one entry\'s size', [['解压', 100, 50, 'a'], ['解压', 300, 50, 'b']], '处理中…', '300 B 已处理'],
    ['a report that goes back keeps the bar where it was', [['解压', 800, 1000, ''], ['解压', 200, 1000, '']], '80.0%', null],
    ['a count of entries', [['列举', 3, 12, 'x'], ['列举', 6, 12, 'y']], '50.0%', null],
    ['nothing known', [['压缩', 0, 0, '']], '处理中…', ''],
  ];
  const { page, context } = await openPage({ answers: { open: '__hold' } });
  for (const [what, reports, pct, speed] of cases) {
    await page.evaluate(() => window.qv._dropped(['/t/p.zip']));
    await page.waitForSelector('#qv-dlg-progress:not([hidden])');
    for (const [phase, done, total, entry] of reports) {
      await page.evaluate((p) => window.qv._event(p), { event: 'progress', phase, done, total, entry });
    }
    assert.equal(await page.textContent('#qv-prog-pct'), pct, what);
    if (speed !== null) assert.equal(await page.textContent('#qv-prog-speed'), speed, what);
    assert.equal(await page.evaluate(() => document.getElementById('qv-prog-track').classList.contains('indeterminate')), pct === '处理中…', what);
    assert.equal(await page.textContent('#qv-prog-entry'), reports.at(-1)[3], what);
    const open = await lastOf(page, 'open');
    await page.evaluate((id) => window.__reply(id, { __error: { code: 3, message: '已取消' } }), open.id);
    await page.waitForSelector('#qv-dlg-progress', { state: 'hidden' });
  }
  await context.close();
});

test('progress speed and remaining time by bytes and by count', async () => {
  const { page, context } = await openPage({ answers: { open: '__hold' }, clock: true }, {});
  await page.clock.pauseAt(Date.now() + 60000);
  for (const [phase, total, speed, left] of [['解压', 10 * 1048576, '2.0 MB/s', '剩余 00:04'], ['列举', 100, '20 项/s', '剩余 00:04']]) {
    await page.evaluate(() => window.qv._dropped(['/t/s.zip']));
    await page.waitForSelector('#qv-dlg-progress:not([hidden])');
    const step = phase === '列举' ? 10 : 1048576;
    await page.evaluate(([ph, t]) => window.qv._event({ event: 'progress', phase: ph, done: 0, total: t, entry: 'e' }), [phase, total]);
    await page.clock.fastForward(500);
    await page.evaluate(([ph, t, s]) => window.qv._event({ event: 'progress', phase: ph, done: s, total: t, entry: 'e' }), [phase, total, step]);
    await page.clock.fastForward(500);
    await page.evaluate(([ph, t, s]) => window.qv._event({ event: 'progress', phase: ph, done: 2 * s, total: t, entry: 'e' }), [phase, total, step]);
    assert.equal(await page.textContent('#qv-prog-speed'), speed, phase);
    assert.equal(await page.textContent('#qv-prog-time'), left, phase);
    const open = await lastOf(page, 'open');
    await page.evaluate((id) => window.__reply(id, { __error: { code: 3, message: '已取消' } }), open.id);
    await page.clock.runFor(10);
    await page.waitForSelector('#qv-dlg-progress', { state: 'hidden' });
  }
  await context.close();
});

test('toasts: errors stay until closed, others leave on their own', async () => {
  const { page, context } = await openPage({ answers: { clipboard_files: { paths: [] } }, clock: true });
  await openArchive(page, openReply('/t/r.rar', ['a.txt']));
  await page.evaluate(() => window.qv._dropped(['/t/x.txt']));  // read-only: an error
  await page.waitForSelector('.qv-toast.err');
  assert.equal(await page.getAttribute('.qv-toast.err', 'role'), 'alert');
  assert.equal(await page.textContent('.qv-toast.err .qv-toast-text'), '当前格式为只读，不能修改压缩包');
  await page.focus('#qv-list');
  await page.keyboard.press('Control+V');  // empty clipboard: a warning
  await page.waitForSelector('.qv-toast.warn');
  assert.equal(await page.getAttribute('.qv-toast.warn', 'role'), 'status');
  await page.clock.fastForward(5200);
  await page.waitForSelector('.qv-toast.warn', { state: 'detached' });
  await page.clock.fastForward(60000);
  assert.equal(await page.locator('.qv-toast.err').count(), 1);
  await page.click('.qv-toast.err .qv-toast-close');
  await page.clock.fastForward(300);
  await page.waitForSelector('.qv-toast.err', { state: 'detached' });
  await context.close();
});

test('menus: placed inside the window, keyboard across the menu bar, Esc back to the owner', async () => {
  const { page, context, errors } = await openPage();
  await openArchive(page, openReply('/t/a.zip', NAMES));
  await page.mouse.click(915, 300, { button: 'right' });
  const box = await page.locator('.qv-ctx').boundingBox();
  assert.equal(Math.round(box.x + box.width), 920 - 8);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.qv-ctx').count(), 0);
  await page.click('.qv-menu[data-menu="file"]');
  await page.waitForFunction(() => document.activeElement.classList.contains('qv-mi'));
  const labels = () => page.evaluate(() => [...document.querySelectorAll('.qv-ctx .qv-mi-label')].map((l) => l.textContent));
  assert.deepEqual(await labels(), ['新建压缩包', '打开压缩包…', '批量解压压缩包…', '批量测试压缩包…', '关闭压缩包', '退出']);
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '退出Alt+F4');
  await page.keyboard.press('ArrowRight');
  assert.equal((await labels())[0], '添加文件到包内当前目录…');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal((await labels())[0], '键盘快捷键…');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.qv-ctx').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.menu), 'help');
  // A submenu opens beside its item with Right and closes with Left.
  await page.click('.qv-menu[data-menu="archive"]');
  await page.waitForFunction(() => document.activeElement.classList.contains('qv-mi'));
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.locator('.qv-ctx').count(), 2);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.locator('.qv-ctx').count(), 1);
  await page.mouse.click(600, 400);
  assert.equal(await page.locator('.qv-ctx').count(), 0);
  // F1 shows the shortcuts.
  await page.focus('#qv-list');
  await page.keyboard.press('F1');
  await page.waitForSelector('#qv-dlg-keys:not([hidden])');
  assert.equal(await page.locator('#qv-keys-grid .qv-keys-row').count(), 10 + 15 + 4 + 4);
  // The keys that reach the menu bar are listed with what they do, and do it.
  const rowOf = (key) => page.evaluate((k) => [...document.querySelectorAll('#qv-keys-grid .qv-keys-row')]
    .filter((r) => r.querySelector('.qv-keys').textContent === k).map((r) => r.lastChild.textContent), key);
  assert.deepEqual(await rowOf('F10'), ['转到菜单栏 / 再按返回']);
  assert.deepEqual(await rowOf('Alt'), ['单独按下松开：同 F10']);
  await page.click('#qv-keys-close');
  await page.focus('#qv-list');
  await page.keyboard.press('F10');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.menu), 'file');
  await page.keyboard.press('F10');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'qv-list');
  assert.deepEqual(errors, []);
  await context.close();
});

// A held key repeats (keyboard.down again while down): the repeats of a press a dialog, a menu or
// a button that moves the focus acts on are dropped until the key is released, and the next
// press acts; keys that edit a field or move the focus repeat as ever.
test('a held key: a press that acts is its one effect until released; editing and moving keys repeat', async () => {
  const { page, context, errors } = await openPage({ answers: { extract_conflicts: { count: 0, samples: [] }, extract: { dest: '/t/out', first: null } } });
  await openArchive(page, openReply('/t/a.zip', NAMES));
  const hold = async (key, times) => {
    for (let k = 0; k < times; k++) await page.keyboard.down(key);
    await page.keyboard.up(key);
  };
  // The toolbar's "解压到…" opens the dialog; the repeats do not confirm it.
  await page.focus('#qv-cmd-extract');
  await page.keyboard.down('Enter');
  await page.waitForFunction(() => document.activeElement.id === 'qv-ex-dest');
  await page.fill('#qv-ex-dest', '/t/out');
  await page.focus('#qv-ex-dest');
  for (let k = 0; k < 3; k++) await page.keyboard.down('Enter');
  await page.keyboard.up('Enter');
  assert.ok(await page.isVisible('#qv-dlg-extract'));
  assert.equal((await sent(page)).filter((m) => m.cmd === 'extract').length, 0);
  // Released, the next press starts it; its repeats reach nothing once the dialog has closed.
  await hold('Enter', 4);
  await waitForCmd(page, 'extract');
  await page.waitForSelector('#qv-dlg-progress', { state: 'hidden' });
  assert.equal((await sent(page)).filter((m) => m.cmd === 'extract').length, 1);
  assert.equal(await visibleDialog(page), null);
  // In a field, Backspace and Space repeat.
  await page.focus('#qv-list');
  await page.keyboard.press('End');
  await page.keyboard.press('F2');
  await page.waitForFunction(() => document.activeElement.id === 'qv-rename-input');
  await page.keyboard.press('End');
  await hold('Backspace', 3);
  await hold(' ', 3);
  assert.equal(await page.inputValue('#qv-rename-input'), 'e.   ');
  await page.keyboard.press('Escape');
  // In a menu, a held Down walks the items.
  await page.click('.qv-menu[data-menu="file"]');
  await page.waitForFunction(() => document.activeElement.classList.contains('qv-mi'));
  await hold('ArrowDown', 3);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '批量测试压缩包…');
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await context.close();
});

// A key released while the window had lost the focus: the page never sees the release, and the
// browser reports the next real press as a repeat. Here Enter closes the rename dialog, the window
// loses the focus, and the next Enter on a file row opens the file, once.
test('after a release the page missed, the next press of the key acts once', async () => {
  const { page, context, errors } = await openPage();
  await openArchive(page, openReply('/t/a.zip', ['b.pdf', 'c.txt']));
  const opened = async () => (await sent(page)).filter((m) => m.cmd === 'open_external').length;
  await page.evaluate(() => {
    window.__repeats = [];
    window.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') window.__repeats.push(ev.repeat); }, true);
  });
  await page.click('#qv-list-body .qv-row:has(.qv-name:text-is("b.pdf"))');
  await page.keyboard.press('F2');
  await page.waitForFunction(() => document.activeElement.id === 'qv-rename-input');
  await page.keyboard.down('Enter');
  await page.waitForSelector('#qv-dlg-rename', { state: 'hidden' });
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await page.keyboard.down('Enter');
  await page.keyboard.down('Enter');
  await page.keyboard.up('Enter');
  assert.deepEqual(await page.evaluate(() => window.__repeats), [false, true, true]);
  assert.equal(await opened(), 1);
  assert.deepEqual(errors, []);
  await context.close();
});

// A host that says which keys are down when the focus comes back (`qv._keysDown`): a key held on
// while the focus was away is not pressed again by its repeats; a key let go elsewhere is pressed
// anew. A press that comes before the host's word waits for it: dropped when the key was down all
// along, else done then, as a press (a row opened, a button pressed, a character typed). A host
// that cannot tell (null) leaves the record to the focus, as without a host.
test('the keys down when the focus comes back: a held key acts once, a new press acts, an early press waits for the word', async () => {
  const { page, context, errors } = await openPage();
  await openArchive(page, openReply('/t/a.zip', ['b.pdf', 'c.txt']));
  const opened = async () => (await sent(page)).filter((m) => m.cmd === 'open_external').length;
  const away = () => page.evaluate(() => window.dispatchEvent(new Event('blur')));
  const word = (names) => page.evaluate((n) => window.qv._keysDown(n), names);
  const theme = () => page.evaluate(() => document.documentElement.dataset.theme || document.documentElement.style.colorScheme);
  await word([]);
  await page.click('#qv-list-body .qv-row:has(.qv-name:text-is("b.pdf"))');
  await page.keyboard.down('Enter');
  assert.equal(await opened(), 1);
  // Held on while the focus was away: its repeats open nothing.
  await away();
  await word(['Enter']);
  await page.keyboard.down('Enter');
  await page.keyboard.down('Enter');
  assert.equal(await opened(), 1);
  // Let go elsewhere: the next press, come before the word, waits for it and opens the file.
  await away();
  await page.keyboard.down('Enter');
  assert.equal(await opened(), 1);
  await word([]);
  await waitForCmd(page, 'open_external', 2);
  // Come before a word that says the key was down all along: dropped.
  await away();
  await page.keyboard.down('Enter');
  await word(['Enter', 'ShiftLeft']);
  await page.keyboard.up('Enter');
  assert.equal(await opened(), 2);
  // A focused button takes the press it waited for.
  await page.focus('#qv-btn-theme');
  const before = await theme();
  await page.keyboard.down('Enter');
  const flipped = await theme();
  assert.notEqual(flipped, before);
  await away();
  await page.keyboard.down('Enter');
  assert.equal(await theme(), flipped);
  await word([]);
  assert.equal(await theme(), before);
  await page.keyboard.up('Enter');
  // A host that cannot tell: the first press after the focus returns is a press.
  await page.click('#qv-list-body .qv-row:has(.qv-name:text-is("b.pdf"))');
  await page.keyboard.down('Enter');
  await away();
  await word(null);
  await page.keyboard.down('Enter');
  await page.keyboard.up('Enter');
  await waitForCmd(page, 'open_external', 4);
  // A field takes the character it waited for.
  await word([]);
  await page.focus('#qv-search');
  await page.keyboard.down('x');
  await away();
  await page.keyboard.down('x');
  await word([]);
  await page.keyboard.up('x');
  assert.equal(await page.inputValue('#qv-search'), 'xx');
  assert.deepEqual(errors, []);
  await context.close();
});
