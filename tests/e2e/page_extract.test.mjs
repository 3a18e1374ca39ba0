// Extraction, the integrity test and the batch queue, in chromium with the fake host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, openPage, sent, waitForCmd, lastOf, openReply, openArchive, shoot, shootBoth, count, toastText } from './page_harness.mjs';

before(launch);
after(shutdown);

const NAMES = ['a/', 'a/x.txt', 'a/y.txt', 'b/c.txt', 'd.txt', 'e.txt'];
const ARCHIVE = '/t/dir/a.zip';
const status = (page) => page.textContent('#qv-status-msg');
const visibleDialog = (page) => page.evaluate(() => {
  const d = document.querySelector('.qv-dialog:not([hidden])');
  return d ? d.id : null;
});
const storage = (page) => page.evaluate(() => ({
  map: JSON.parse(localStorage.getItem('qv_dest_map') || 'null'),
  mru: JSON.parse(localStorage.getItem('qv_dest_mru') || 'null'),
  last: localStorage.getItem('qv_last_dest'),
  policy: localStorage.getItem('qv_last_policy'),
}));

async function openExtractDialog(page) {
  await page.click('#qv-cmd-extract');
  await page.waitForSelector('#qv-dlg-extract:not([hidden])');
}

test('the proposed destination is the archive\'s folder and name, also for an archive in the root', async () => {
  const { page, context, errors } = await openPage();
  // [archive, proposed destination]
  for (const [archive, want] of [['/t/dir/a.zip', '/t/dir/a'], ['/根目录包.zip', '/根目录包']]) {
    await openArchive(page, openReply(archive, ['x.txt']));
    await openExtractDialog(page);
    assert.equal(await page.inputValue('#qv-ex-dest'), want, archive);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('the extraction dialog: summary, preview of 46 lines, and the payload', async () => {
  const names = Array.from({ length: 100 }, (_, k) => `docs/文件${k}.txt`);
  const { page, context, errors } = await openPage({ answers: { extract: { dest: '/t/out', first: '/t/out/docs/文件0.txt' } } });
  await openArchive(page, openReply(ARCHIVE, names));
  await openExtractDialog(page);
  const total = names.reduce((sum, _, k) => sum + 1000 * (k + 1), 0);
  assert.match(await page.textContent('#qv-ex-summary'), /^将解压 100 个文件（共 .+）（全部条目）。$/);
  assert.ok((await page.textContent('#qv-ex-summary')).includes('4.8 MB'), String(total));
  assert.equal(await page.textContent('#qv-ex-count'), '100 项 · 预览已截断');
  assert.equal(await page.isVisible('#qv-ex-preview'), false);
  await page.click('#qv-ex-toggle');
  assert.equal(await page.textContent('#qv-ex-toggle'), '收起内容');
  const lines = (await page.textContent('#qv-ex-preview')).split('\n');
  assert.equal(lines.length, 46);
  // Natural order: 文件2 before 文件10; the folder line first.
  assert.deepEqual(lines.slice(0, 4), ['└─ docs/', '   ├─ 文件0.txt', '   ├─ 文件1.txt', '   ├─ 文件2.txt']);
  assert.equal(await page.inputValue('#qv-ex-dest'), '/t/dir/a');
  await shootBoth(page, 'extract-dialog');
  await page.check('input[name="qv-ex-policy"][value="skip"]');
  await page.fill('#qv-ex-dest', '  /t/目标  ');
  await page.press('#qv-ex-dest', 'Enter');
  await waitForCmd(page, 'extract');
  const msg = await lastOf(page, 'extract');
  assert.deepEqual({ dest: msg.dest, indices: msg.indices, policy: msg.policy, password: msg.password },
    { dest: '/t/目标', indices: [], policy: 'skip', password: null });
  await page.waitForSelector('.qv-toast.ok');
  assert.equal(await toastText(page, 'ok'), '解压完成 · out');
  assert.deepEqual(await page.$$eval('.qv-toast.ok .qv-toast-action', (b) => b.map((x) => x.textContent)),
    ['打开文件夹', '定位到首个文件', '复制路径']);
  assert.equal(await status(page), '解压完成 → /t/out');
  await page.evaluate(() => { window.__answers.reveal_path = {}; });
  await page.click('.qv-toast.ok .qv-toast-action:nth-of-type(2)');
  await waitForCmd(page, 'reveal_path');
  assert.equal((await lastOf(page, 'reveal_path')).path, '/t/out/docs/文件0.txt');
  assert.deepEqual(await storage(page), { map: { [ARCHIVE]: '/t/目标' }, mru: ['/t/目标'], last: '/t/目标', policy: 'skip' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a tree preview: folders first, explicit empty folders, branch lines', async () => {
  const { page, context } = await openPage();
  await openArchive(page, openReply(ARCHIVE, ['z.txt', 'b/', 'a/q/r.txt', 'a/p.txt', 'c.txt']));
  await openExtractDialog(page);
  await page.click('#qv-ex-toggle');
  assert.equal(await page.textContent('#qv-ex-preview'),
    ['├─ a/', '│  ├─ q/', '│  │  └─ r.txt', '│  └─ p.txt', '├─ b/', '├─ c.txt', '└─ z.txt'].join('\n'));
  assert.equal(await page.textContent('#qv-ex-count'), '5 项');
  // Esc ends without extracting; a blank field cannot start.
  await page.fill('#qv-ex-dest', '   ');
  assert.equal(await page.isDisabled('#qv-ex-start'), true);
  await page.keyboard.press('Escape');
  assert.equal(await visibleDialog(page), null);
  assert.equal(await count(page, 'extract'), 0);
  await context.close();
});

test('destination proposals: map, then recent list, then last, then beside the archive', async () => {
  const { page, context } = await openPage({ answers: { extract: { dest: '/x', first: null } } });
  await openArchive(page, openReply('/t/dir/a.b.zip', NAMES));
  const proposal = async () => {
    await openExtractDialog(page);
    const v = await page.inputValue('#qv-ex-dest');
    await page.click('#qv-ex-cancel');
    return v;
  };
  const seen = [await proposal()];
  await page.evaluate(() => localStorage.setItem('qv_last_dest', '/L'));
  seen.push(await proposal());
  await page.evaluate(() => localStorage.setItem('qv_dest_mru', JSON.stringify(['/M1', '/M2'])));
  seen.push(await proposal());
  await page.evaluate(() => localStorage.setItem('qv_dest_map', JSON.stringify({ '/t/dir/a.b.zip': '/P' })));
  seen.push(await proposal());
  // Damaged values read as empty.
  await page.evaluate(() => { localStorage.setItem('qv_dest_map', '{bad'); localStorage.setItem('qv_dest_mru', '"x"'); });
  seen.push(await proposal());
  assert.deepEqual(seen, ['/t/dir/a.b', '/L', '/M1', '/P', '/L']);
  await context.close();
});

test('the 51st archive drops the oldest, a repeated one moves to the newest, the sixth destination drops the oldest', async () => {
  const { page, context } = await openPage({ answers: { extract: { dest: '/x', first: null } } });
  await openArchive(page, openReply(ARCHIVE, NAMES));
  const others = Array.from({ length: 50 }, (_, k) => [`/old/${k}.zip`, `/d${k}`]);
  const extractTo = async (dest) => {
    await openExtractDialog(page);
    await page.fill('#qv-ex-dest', dest);
    const n = await count(page, 'extract');
    await page.click('#qv-ex-start');
    await waitForCmd(page, 'extract', n + 1);
    await page.waitForSelector('#qv-dlg-progress', { state: 'hidden' });
  };
  await page.evaluate((o) => {
    localStorage.setItem('qv_dest_map', JSON.stringify(Object.fromEntries(o)));
    localStorage.setItem('qv_dest_mru', JSON.stringify(['/m1', '/m2', '/m3', '/m4', '/m5']));
  }, others);
  await extractTo('/new');
  let s = await storage(page);
  assert.equal(Object.keys(s.map).length, 50);
  assert.equal(Object.keys(s.map)[0], '/old/1.zip');
  assert.deepEqual(Object.entries(s.map).at(-1), [ARCHIVE, '/new']);
  assert.deepEqual(s.mru, ['/new', '/m1', '/m2', '/m3', '/m4']);
  // Written again, the archive moves to the newest place and nothing else is dropped.
  await page.evaluate((o) => {
    localStorage.setItem('qv_dest_map', JSON.stringify(Object.fromEntries([['/t/dir/a.zip', '/first'], ...o.slice(1)])));
  }, others);
  await extractTo('/m3');
  s = await storage(page);
  assert.equal(Object.keys(s.map).length, 50);
  assert.equal(Object.keys(s.map)[0], '/old/1.zip');
  assert.deepEqual(Object.entries(s.map).at(-1), [ARCHIVE, '/m3']);
  assert.deepEqual(s.mru, ['/m3', '/new', '/m1', '/m2', '/m4']);
  await context.close();
});

test('quick extraction: a stored overwrite still gives rename, 12 conflicts show 8, cancel extracts nothing', async () => {
  const samples = Array.from({ length: 12 }, (_, k) => `n${k}.txt`);
  const { page, context, errors } = await openPage({
    answers: { smart_dest: { path: '/t/smart' }, extract_conflicts: { count: 12, samples }, extract: { dest: '/t/smart', first: null } },
  });
  await page.evaluate(() => localStorage.setItem('qv_last_policy', 'overwrite'));
  await openArchive(page, openReply(ARCHIVE, NAMES));
  await page.focus('#qv-list');
  await page.keyboard.press('Control+E');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.deepEqual((await lastOf(page, 'extract_conflicts')), { ...(await lastOf(page, 'extract_conflicts')), dest: '/t/smart', indices: [] });
  assert.equal(await page.textContent('#qv-confirm-title'), '目标中已有同名文件');
  assert.equal(await page.textContent('#qv-confirm-body'),
    '发现 12 个同名条目：' + samples.slice(0, 8).join('、') + '。自动重命名会保留现有文件。');
  assert.equal(await page.textContent('#qv-confirm-ok'), '自动重命名');
  assert.equal(await page.textContent('#qv-confirm-alt'), '覆盖');
  assert.equal(await page.getAttribute('#qv-confirm-ok', 'class'), 'qv-btn primary');
  await page.click('#qv-confirm-cancel');
  assert.equal(await count(page, 'extract'), 0);
  // The alternative overwrites; without conflicts the policy is rename.
  await page.click('#qv-cmd-smart');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  await page.click('#qv-confirm-alt');
  await waitForCmd(page, 'extract');
  assert.equal((await lastOf(page, 'extract')).policy, 'overwrite');
  await page.waitForSelector('#qv-dlg-progress', { state: 'hidden' });
  await page.evaluate(() => { window.__answers.extract_conflicts = { count: 0, samples: [] }; });
  await page.click('#qv-cmd-smart');
  await waitForCmd(page, 'extract', 2);
  assert.deepEqual(await lastOf(page, 'extract'), { ...(await lastOf(page, 'extract')), dest: '/t/smart', policy: 'rename', indices: [] });
  assert.deepEqual(errors, []);
  await context.close();
});

test('quick forms: here and a subfolder beside the archive, the selection as archive indices', async () => {
  const { page, context } = await openPage({
    answers: { extract_conflicts: { count: 0, samples: [] }, extract: { dest: '/t/dir', first: null }, smart_dest: { __error: { code: 1, message: 'x' } } },
  });
  await openArchive(page, openReply('/t/dir/pack.tar.gz', NAMES));
  await page.click('#qv-list-body .qv-row:nth-child(1)', { button: 'right' });
  const menu = page.locator('.qv-ctx .qv-mi');
  await menu.filter({ hasText: '解压到「pack」文件夹' }).click();
  await waitForCmd(page, 'extract');
  const sub = await lastOf(page, 'extract');
  assert.equal(sub.dest, '/t/dir/pack');
  assert.ok(sub.indices.length >= 1);
  await page.waitForSelector('#qv-dlg-progress', { state: 'hidden' });
  await page.click('#qv-list-body .qv-row:nth-child(1)', { button: 'right' });
  await menu.filter({ hasText: '解压到当前文件夹' }).click();
  await waitForCmd(page, 'extract', 2);
  assert.equal((await lastOf(page, 'extract')).dest, '/t/dir');
  // A failing smart destination keeps the subfolder.
  await page.waitForSelector('#qv-dlg-progress', { state: 'hidden' });
  await page.click('#qv-cmd-smart');
  await waitForCmd(page, 'extract', 3);
  assert.equal((await lastOf(page, 'extract')).dest, '/t/dir/pack');
  await context.close();
});

test('only unsaved additions selected: extraction refused', async () => {
  const { page, context } = await openPage({ answers: { path_stats: { stats: [{ size: 5, isDir: false, mtime: 0 }] } } });
  await openArchive(page, openReply(ARCHIVE, NAMES));
  await page.evaluate(() => window.qv._dropped(['/home/u/新.txt']));
  await page.waitForFunction(() => [...document.querySelectorAll('.qv-name')].some((n) => n.textContent === '新.txt'));
  await page.locator('.qv-row', { hasText: '新.txt' }).click();
  await page.click('#qv-cmd-extract');
  await page.waitForSelector('.qv-toast.err');
  assert.equal(await toastText(page, 'err'), '选中的都是待保存的新增项，保存（Ctrl+S）后才能解压');
  assert.equal(await visibleDialog(page), null);
  await context.close();
});

test('extraction: wrong password asks, cancel of the password ends quietly; cancel of the task says so', async () => {
  const { page, context } = await openPage({ answers: { extract: { __error: { code: 2, message: '密码错误' } }, pw_get: { password: null } } });
  await openArchive(page, openReply(ARCHIVE, NAMES));
  await openExtractDialog(page);
  await page.click('#qv-ex-start');
  await page.waitForSelector('#qv-dlg-password:not([hidden])');
  assert.equal(await page.textContent('#qv-pw-error'), '密码错误');
  await page.click('#qv-pw-cancel');
  await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent === '已取消');
  assert.equal(await page.locator('.qv-toast').count(), 0);
  await page.evaluate(() => { window.__answers.extract = { __error: { code: 3, message: '已取消' } }; });
  await openExtractDialog(page);
  await page.click('#qv-ex-start');
  await page.waitForSelector('.qv-toast.warn');
  assert.equal(await toastText(page, 'warn'), '已取消解压');
  assert.equal(await status(page), '已取消');
  await context.close();
});

test('the integrity test: passing, and a failure listing at most 200 names', async () => {
  const failed = Array.from({ length: 250 }, (_, k) => `坏/${k}.bin`);
  const { page, context } = await openPage({ answers: { test: { failed: [] } } });
  await openArchive(page, openReply(ARCHIVE, NAMES));
  await page.click('#qv-cmd-test');
  await page.waitForSelector('.qv-toast.ok');
  assert.equal(await toastText(page, 'ok'), '测试通过：全部条目完整');
  assert.equal(await status(page), '测试通过：全部条目完整');
  await page.evaluate((f) => { window.__answers.test = { failed: f }; }, failed);
  await page.click('#qv-cmd-test');
  await page.waitForSelector('#qv-dlg-message:not([hidden])');
  assert.equal(await page.textContent('#qv-message-title'), '测试完成：发现问题');
  assert.equal(await page.textContent('#qv-message-sub'), '共 250 个条目未能通过校验。');
  const body = (await page.textContent('#qv-message-body')).split('\n');
  assert.equal(body.length, 200);
  assert.equal(body[199], '坏/199.bin');
  assert.equal(await status(page), '发现 250 个问题条目');
  await context.close();
});

test('the integrity test of an encrypted archive asks for the password and tests again with it', async () => {
  const { page, context, errors } = await openPage({ answers: { pw_get: { password: null } } });
  await page.evaluate(() => {
    window.__handlers.test = (msg) => (msg.password === 'pw' ? { failed: [] } : { __error: { code: 2, message: msg.password ? '密码错误' : '需要密码' } });
  });
  await openArchive(page, openReply(ARCHIVE, NAMES));
  await page.click('#qv-cmd-test');
  await page.waitForSelector('#qv-dlg-password:not([hidden])');
  assert.equal(await page.textContent('#qv-pw-error'), '需要密码');
  await page.fill('#qv-pw-input', 'wrong');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('qv-pw-error').textContent === '密码错误');
  await shootBoth(page, 'test-password');
  await page.fill('#qv-pw-input', 'pw');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.qv-toast.ok');
  assert.equal(await toastText(page, 'ok'), '测试通过：全部条目完整');
  assert.deepEqual((await sent(page)).filter((m) => m.cmd === 'test').map((m) => m.password || null), [null, 'wrong', 'pw']);
  // Cancelling the password ends the test quietly.
  await page.evaluate(() => { window.__handlers.test = () => ({ __error: { code: 2, message: '需要密码' } }); });
  await page.click('#qv-cmd-test');
  await page.waitForSelector('#qv-dlg-password:not([hidden])');
  await page.click('#qv-pw-cancel');
  await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent === '已取消');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the progress dialog during an extraction', async () => {
  const { page, context } = await openPage({ answers: { extract: '__hold' } });
  await openArchive(page, openReply(ARCHIVE, NAMES));
  await openExtractDialog(page);
  await page.click('#qv-ex-start');
  await page.waitForSelector('#qv-dlg-progress:not([hidden])');
  assert.equal(await page.textContent('#qv-prog-title'), '正在解压');
  await page.evaluate(() => window.qv._event({ event: 'progress', done: 7000, total: 21000, entry: 'b/c.txt', phase: '解压' }));
  // The whole is the summed size of the extracted files (20,000), not the report's own total.
  assert.equal(await page.textContent('#qv-prog-pct'), '35.0%');
  await shootBoth(page, 'progress-dialog');
  const msg = await lastOf(page, 'extract');
  await page.evaluate((id) => window.__reply(id, { dest: '/t/dir/a', first: null }), msg.id);
  await page.waitForSelector('#qv-dlg-progress', { state: 'hidden' });
  await context.close();
});

// ---- batch queue ----------------------------------------------------------------------------------

// `open` answers per path: an error for names in `bad`, code 2 without a password for `locked`.
async function setupBatch(page, { bad = {}, locked = [] } = {}) {
  const cfg = { bad, locked };
  await page.evaluate(({ bad, locked }) => {
    window.__handlers.open = (msg) => {
      if (bad[msg.path]) return { __error: { code: 1, message: bad[msg.path] } };
      if (locked.includes(msg.path) && !msg.password) return { __error: { code: 2, message: '需要密码' } };
      return { path: msg.path, format: 'zip', size: 10, isVolume: false, entries: [{ name: 'x.txt', isDir: false, size: 1, packed: 1 }] };
    };
    window.__answers.smart_dest = { path: '/smart' };
    window.__answers.extract = { dest: '/smart', first: null };
    window.__answers.close = {};
    window.__answers.pw_get = { password: null };
  }, cfg);
}

test('batch extraction: one non-archive ignored, two queued, each to its smart destination; home afterwards', async () => {
  const { page, context, errors } = await openPage();
  await setupBatch(page);
  await page.evaluate(() => { window.__answers.pick_files = { paths: ['/b/one.zip', '/b/notes.txt', '/b/two.7z'] }; });
  await page.click('.qv-menu[data-menu="file"]');
  await page.locator('.qv-ctx .qv-mi', { hasText: '批量解压压缩包…' }).click();
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.equal(await toastText(page, 'warn'), '已忽略 1 个非压缩包文件');
  assert.equal(await page.textContent('#qv-confirm-title'), '批量解压 2 个压缩包');
  assert.equal(await page.textContent('#qv-confirm-ok'), '开始解压');
  await page.click('#qv-confirm-ok');
  await page.waitForSelector('.qv-toast.ok');
  assert.equal(await toastText(page, 'ok'), '批量解压完成 · 2 个');
  assert.equal(await status(page), '批量解压完成：成功 2 个');
  const log = (await sent(page)).filter((m) => ['open', 'smart_dest', 'extract', 'close'].includes(m.cmd));
  assert.deepEqual(log.map((m) => m.cmd + (m.path ? ' ' + m.path : '')),
    ['open /b/one.zip', 'smart_dest', 'extract', 'open /b/two.7z', 'smart_dest', 'extract', 'close']);
  for (const m of log.filter((x) => x.cmd === 'extract')) {
    assert.deepEqual({ dest: m.dest, indices: m.indices, policy: m.policy, password: m.password },
      { dest: '/smart', indices: [], policy: 'rename', password: null });
  }
  assert.equal(await page.isVisible('#qv-view-home'), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('batch extraction: a damaged archive mid-queue, the summary dialog, the previous archive back', async () => {
  const { page, context } = await openPage();
  await openArchive(page, openReply('/t/prev.zip', NAMES));
  await setupBatch(page, { bad: { '/b/2.zip': '不是有效的 ZIP 文件' } });
  await page.evaluate(() => { window.__answers.pick_files = { paths: ['/b/1.zip', '/b/2.zip', '/b/3.zip'] }; });
  await page.click('.qv-menu[data-menu="file"]');
  await page.locator('.qv-ctx .qv-mi', { hasText: '批量解压压缩包…' }).click();
  await page.click('#qv-confirm-ok');
  await page.waitForSelector('#qv-dlg-message:not([hidden])');
  assert.equal(await page.textContent('#qv-message-title'), '批量解压完成');
  assert.equal(await page.textContent('#qv-message-sub'), '成功 2 个 · 失败 1 个');
  assert.equal(await page.textContent('#qv-message-body'), '2.zip：不是有效的 ZIP 文件');
  await shootBoth(page, 'batch-summary');
  await page.click('#qv-message-ok');
  const opens = (await sent(page)).filter((m) => m.cmd === 'open').map((m) => m.path);
  assert.deepEqual(opens.slice(-4), ['/b/1.zip', '/b/2.zip', '/b/3.zip', '/t/prev.zip']);
  await page.waitForFunction(() => document.getElementById('qv-view-browse').classList.contains('active'));
  assert.equal(await page.textContent('#qv-id-name'), 'prev.zip');
  await context.close();
});

test('batch: a cancelled password ends the queue with （已取消）; drops are refused while it runs', async () => {
  const { page, context } = await openPage();
  await setupBatch(page, { locked: ['/b/2.zip'] });
  await page.evaluate(() => { window.__answers.pick_files = { paths: ['/b/1.zip', '/b/2.zip', '/b/3.zip'] }; });
  await page.click('.qv-menu[data-menu="file"]');
  await page.locator('.qv-ctx .qv-mi', { hasText: '批量解压压缩包…' }).click();
  await page.click('#qv-confirm-ok');
  await page.waitForSelector('#qv-dlg-password:not([hidden])');
  assert.equal(await page.textContent('#qv-pw-text'), '「2.zip」已加密，请输入密码。');
  await page.evaluate(() => window.qv._dropped(['/x/y.txt']));
  assert.equal(await toastText(page, 'warn'), '批量任务进行中，请稍候');
  await page.click('#qv-pw-cancel');
  await page.waitForSelector('.qv-toast.ok');
  assert.equal(await toastText(page, 'ok'), '批量解压完成 · 1 个');
  assert.equal(await status(page), '批量解压完成：成功 1 个（已取消）');
  assert.equal((await sent(page)).filter((m) => m.cmd === 'open' && m.path === '/b/3.zip').length, 0);
  await context.close();
});

test('batch test: passing and bad archives counted, the summary lists the bad ones', async () => {
  const { page, context } = await openPage();
  await setupBatch(page, { bad: { '/b/3.zip': '读取失败' } });
  await page.evaluate(() => {
    window.__answers.pick_files = { paths: ['/b/1.zip', '/b/2.zip', '/b/3.zip'] };
    let n = 0;
    window.__handlers.test = () => (++n === 2 ? { failed: ['a.txt', 'b.txt'] } : { failed: [] });
  });
  await page.click('.qv-menu[data-menu="file"]');
  await page.locator('.qv-ctx .qv-mi', { hasText: '批量测试压缩包…' }).click();
  assert.equal(await page.textContent('#qv-confirm-title'), '批量测试 3 个压缩包');
  assert.equal(await page.textContent('#qv-confirm-body'), '将逐个打开并校验全部条目，结束后汇总结果。');
  await page.click('#qv-confirm-ok');
  await page.waitForSelector('#qv-dlg-message:not([hidden])');
  assert.equal(await page.textContent('#qv-message-title'), '批量测试完成');
  assert.equal(await page.textContent('#qv-message-sub'), '通过 1 个 · 异常 2 个');
  assert.equal(await page.textContent('#qv-message-body'), '2.zip：2 个条目异常\n3.zip：读取失败');
  assert.equal(await status(page), '批量测试完成：通过 1 个 · 异常 2 个');
  await context.close();
});
