// The update screen in chromium with the fake host: the dialog's line, bar and button in each
// phase, a check going straight into the download, the install toast, the quit after installing,
// notes shown as text, the product page, and light and dark screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, openPage, sent, waitForCmd, lastOf, openReply, utf8Sized, openArchive, shoot, shootBoth, count } from './page_harness.mjs';

before(launch);
after(shutdown);

const STATE = { version: '1.2.0', autoCheck: true, latest: null, notes: '', pubDate: '', size: 0, ready: false,
  pageUrl: 'https://quarvel.app/p/quarvel', busy: false };
const NOTES = '修复：大文件解压进度\n新增：7z 分卷\n<b>不是标记</b>';
const FOUND = { upToDate: false, latest: '1.3.0', notes: NOTES, pubDate: '2026-12-01', size: 5 * 1048576,
  pageUrl: 'https://quarvel.app/p/quarvel/1.3.0', note: null };

const view = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    line: $('qv-upd-line').textContent,
    notes: $('qv-upd-notes').hidden ? null : $('qv-upd-notes').textContent,
    bar: $('qv-upd-track').hidden ? null : ($('qv-upd-track').classList.contains('moving') ? 'moving' : $('qv-upd-bar').style.width),
    status: $('qv-upd-status').hidden ? null : $('qv-upd-status').textContent,
    danger: $('qv-upd-status').classList.contains('danger'),
    button: $('qv-upd-action').textContent,
    disabled: $('qv-upd-action').disabled,
  };
});
const updateEvent = (page, event) => page.evaluate((e) => window.qv._event({ event: 'update', version: '1.2.0', ...e }), event);

async function openFromHelp(page) {
  await page.click('.qv-menu[data-menu="help"]');
  await page.click('.qv-ctx .qv-mi:has-text("检查更新…")');
  await page.waitForSelector('#qv-dlg-update:not([hidden])');
}

test('a check that finds a version downloads it at once; each phase has its line, bar and button', async () => {
  const { page, context, errors } = await openPage({ answers: { update_state: STATE, update_check: '__hold', update_download: '__hold', update_apply: '__hold' }, clock: true });
  await openFromHelp(page);
  await waitForCmd(page, 'update_check');
  assert.deepEqual(await view(page), { line: '正在检查更新…', notes: null, bar: null, status: null, danger: false, button: '检查中…', disabled: true });
  await page.evaluate((r) => window.__reply(window.__held[0].id, r), FOUND);
  await waitForCmd(page, 'update_download');
  assert.deepEqual(await view(page), { line: '正在下载 v1.3.0 · 0%', notes: NOTES, bar: '0%', status: null, danger: false, button: '下载中…', disabled: true });
  assert.equal(await page.locator('#qv-upd-notes b').count(), 0, 'notes are text, never markup');
  await updateEvent(page, { phase: 'downloading', latest: '1.3.0', done: 2621440, total: 5242880 });
  assert.equal((await view(page)).line, '正在下载 v1.3.0 · 50%');
  assert.equal((await view(page)).bar, '50%');
  // Without a total the known one stays.
  await updateEvent(page, { phase: 'downloading', latest: '1.3.0', done: 3932160 });
  assert.equal((await view(page)).line, '正在下载 v1.3.0 · 75%');
  await shoot(page, 'update-downloading-light');
  await page.evaluate(() => window.__reply(window.__held.find((m) => m.cmd === 'update_download').id, { version: '1.3.0' }));
  await page.waitForFunction(() => document.getElementById('qv-upd-action').textContent === '重启并安装');
  assert.deepEqual(await view(page), { line: 'v1.3.0 已下载完成，重启后安装', notes: NOTES, bar: null, status: null, danger: false, button: '重启并安装', disabled: false });
  assert.equal(await page.locator('.qv-toast').count(), 0, 'no toast while the dialog is open');

  await page.click('#qv-upd-action');
  await waitForCmd(page, 'update_apply');
  assert.deepEqual(await view(page), { line: '正在替换程序文件，程序即将重启…', notes: NOTES, bar: 'moving', status: null, danger: false, button: '正在安装…', disabled: true });
  await page.clock.pauseAt(Date.now() + 60000);
  await page.evaluate(() => window.__reply(window.__held.find((m) => m.cmd === 'update_apply').id, { applying: true }));
  await page.clock.runFor(10);
  await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent === '正在重启完成更新…');
  await page.clock.runFor(880);
  assert.equal(await count(page, 'quit'), 0);
  await page.clock.runFor(20);
  await waitForCmd(page, 'quit');
  assert.deepEqual(errors, []);
  await context.close();
});

test('up to date, then a failure; opening again checks again; a known version only shows', async () => {
  const { page, context, errors } = await openPage({ answers: { update_state: STATE,
    update_check: { upToDate: true, latest: '1.2.0', notes: '', pubDate: '', size: 0, pageUrl: STATE.pageUrl, note: '官网版本接口与更新包版本不一致，请稍后再试' } } });
  await openFromHelp(page);
  await page.waitForFunction(() => document.getElementById('qv-upd-action').textContent === '检查更新');
  assert.deepEqual(await view(page), { line: 'v1.2.0 已是最新版本', notes: null, bar: null, status: '官网版本接口与更新包版本不一致，请稍后再试', danger: false, button: '检查更新', disabled: false });
  await page.evaluate(() => { window.__answers.update_check = { __error: { code: 1, message: '连接更新服务器失败（错误码 7）' } }; });
  await page.click('#qv-upd-later');
  await page.waitForSelector('#qv-dlg-update', { state: 'hidden' });
  await openFromHelp(page);
  await waitForCmd(page, 'update_check', 2);
  await page.waitForFunction(() => !document.getElementById('qv-upd-action').disabled);
  assert.deepEqual(await view(page), { line: '当前版本 v1.2.0', notes: null, bar: null, status: '连接更新服务器失败（错误码 7）', danger: true, button: '检查更新', disabled: false });
  await page.keyboard.press('Escape');
  // An automatic check announced a version: opening only shows it.
  await updateEvent(page, { phase: 'available', latest: '1.3.0', notes: NOTES });
  await openFromHelp(page);
  assert.equal(await count(page, 'update_check'), 2);
  assert.equal((await view(page)).line, '当前 v1.2.0 → 新版本 v1.3.0');
  assert.equal((await view(page)).button, '下载更新');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a download finished in the background offers the install; unsaved changes are asked about first', async () => {
  const { page, context, errors } = await openPage({ answers: { update_state: STATE, update_apply: { applying: true } } });
  await openArchive(page, openReply('/t/a.zip', ['a.txt', 'b.txt']));
  await page.focus('#qv-list');
  await page.keyboard.press('End');
  await page.keyboard.press('Delete');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  await page.click('#qv-confirm-ok');
  await page.waitForSelector('#qv-dlg-confirm', { state: 'hidden' });

  await updateEvent(page, { phase: 'downloading', latest: '1.3.0', done: 10, total: 100 });
  await updateEvent(page, { phase: 'ready', latest: '1.3.0', notes: NOTES });
  await page.waitForSelector('.qv-toast.warn');
  assert.equal(await page.textContent('.qv-toast.warn .qv-toast-text'), '新版本 v1.3.0 已下载完成');
  assert.equal(await page.textContent('#qv-status-msg'), '新版本 v1.3.0 已下载完成');
  await shoot(page, 'update-toast-light');
  await page.click('.qv-toast.warn .qv-toast-action:has-text("重启并安装")');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.equal(await page.textContent('#qv-confirm-title'), '有未保存的更改');
  await page.click('#qv-confirm-cancel');
  await page.waitForSelector('#qv-dlg-confirm', { state: 'hidden' });
  assert.equal(await count(page, 'update_apply'), 0, 'refused: nothing is installed');
  // Discarding the changes goes on to install.
  await openFromHelp(page);
  assert.equal((await view(page)).button, '重启并安装');
  await page.click('#qv-upd-action');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  await page.click('#qv-confirm-alt');
  await waitForCmd(page, 'update_apply');
  assert.deepEqual(errors, []);
  await context.close();
});

test('installing from the toast during a running task or a pane edit asks what closing asks', async () => {
  const cases = [
    // [the unfinished work, the question's body, leave it, go on]
    ['task', '当前还有压缩、解压或归档修改任务。取消任务并退出吗？', '#qv-confirm-alt', '#qv-confirm-ok'],
    ['edit', '关闭窗口会放弃当前未保存的编辑。', '#qv-confirm-cancel', '#qv-confirm-ok'],
  ];
  for (const [work, body, stay, go] of cases) {
    const { page, context, errors } = await openPage({
      answers: { update_state: STATE, update_apply: { applying: true }, test: '__hold', cancel: { cancelled: true }, thumbnail: {},
        preview: { kind: 'text', text: '原文', encoding: 'UTF-8', truncated: false, isolated: true, meta: { name: 'a.txt' } } },
    });
    await openArchive(page, utf8Sized(openReply('/t/a.zip', ['a.txt', 'b.txt']), () => '原文'));
    if (work === 'task') {
      await page.click('#qv-cmd-test');
      await waitForCmd(page, 'test');
    } else {
      await page.click('#qv-cmd-preview');
      await page.click('#qv-list-body .qv-row:has(.qv-name:text-is("a.txt"))');
      await page.click('.qv-pv-edit');
      await page.fill('textarea.qv-pv-area', '改过');
    }
    await updateEvent(page, { phase: 'ready', latest: '1.3.0', notes: NOTES });
    const install = () => page.locator('.qv-toast.warn .qv-toast-action:has-text("重启并安装")').last().click();
    await install();
    await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
    assert.equal(await page.textContent('#qv-confirm-body'), body, work);
    await shootBoth(page, `update-install-asks-${work}`);
    await page.click(stay);
    await page.waitForSelector('#qv-dlg-confirm', { state: 'hidden' });
    assert.equal(await count(page, 'update_apply'), 0, `${work}: nothing is installed`);
    // The toast is gone once used: the install is asked again from the update dialog.
    if (work === 'task') {
      await updateEvent(page, { phase: 'ready', latest: '1.3.0', notes: NOTES });
      await install();
    } else {
      await openFromHelp(page);
      await page.click('#qv-upd-action');
    }
    await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
    await page.click(go);
    if (work === 'task') {
      // The task is cancelled and ends before the install starts.
      await waitForCmd(page, 'cancel');
      assert.equal(await count(page, 'update_apply'), 0);
      const held = await page.evaluate(() => window.__held.find((m) => m.cmd === 'test').id);
      await page.evaluate((id) => window.__reply(id, { __error: { code: 3, message: '已取消' } }), held);
    }
    await waitForCmd(page, 'update_apply');
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('start-up reads a ready package; the product page is only ever an https address', async () => {
  const { page, context } = await openPage({ answers: { update_state: { ...STATE, latest: '1.3.0', notes: NOTES, ready: true, pageUrl: 'http://example.org/' },
    open_path: {} } });
  await openFromHelp(page);
  assert.equal((await view(page)).line, 'v1.3.0 已下载完成，重启后安装');
  assert.equal(await count(page, 'update_check'), 0);
  await page.click('#qv-upd-site');
  await waitForCmd(page, 'open_path');
  assert.equal((await lastOf(page, 'open_path')).path, 'https://quarvel.app/p/quarvel');
  await page.evaluate(() => { window.__answers.open_path = { __error: { code: 1, message: '系统未能打开该路径（可能缺少关联程序）' } }; });
  await page.click('#qv-upd-site');
  await page.waitForSelector('.qv-toast.err');
  assert.equal(await page.textContent('.qv-toast.err .qv-toast-text'), '无法打开官网');
  await context.close();
});

for (const scheme of ['light', 'dark']) {
  test(`screenshots: the update dialog (${scheme})`, async () => {
    const { page, context, errors } = await openPage({ answers: { update_state: STATE, update_check: FOUND, update_download: '__hold' } }, { colorScheme: scheme });
    await openFromHelp(page);
    await waitForCmd(page, 'update_download');
    await updateEvent(page, { phase: 'downloading', latest: '1.3.0', done: 3 * 1048576, total: 5 * 1048576 });
    await shoot(page, `update-dialog-${scheme}`);
    await page.evaluate(() => window.__reply(window.__held[0].id, { version: '1.3.0' }));
    await page.waitForFunction(() => document.getElementById('qv-upd-action').textContent === '重启并安装');
    await shoot(page, `update-ready-${scheme}`);
    await page.keyboard.press('Escape');
    await updateEvent(page, { phase: 'ready', latest: '1.3.0', notes: NOTES });
    await page.waitForSelector('.qv-toast.warn');
    await shoot(page, `update-toast-${scheme}`);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
