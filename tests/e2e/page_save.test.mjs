// Saving staged changes, the new-archive dialog and the split dialog, in chromium with the fake host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, openPage, sent, waitForCmd, lastOf, openReply, openArchive, shoot, shootBoth, count, toastText, closeToasts } from './page_harness.mjs';

before(launch);
after(shutdown);

const NAMES = ['a/', 'a/x.txt', 'a/y.txt', 'b/c.txt', 'd.txt', 'e.txt'];
const status = (page) => page.textContent('#qv-status-msg');
const TS = '\\d{14}';

// path_stats answers from a table of sizes (absent = missing; a negative size marks a folder);
// path_info from a set of existing paths.
async function disk(page, sizes, existing = []) {
  await page.evaluate(({ sizes, existing }) => {
    window.__disk = { sizes, existing: new Set(existing) };
    window.__handlers.path_stats = (msg) => ({
      stats: msg.paths.map((p) => {
        const s = window.__disk.sizes[p];
        return s === undefined ? { isDir: false, mtime: null, size: null } : { isDir: s < 0, mtime: 1700000000, size: Math.max(0, s) };
      }),
    });
    window.__handlers.path_info = (msg) => ({ exists: window.__disk.existing.has(msg.path), unique: msg.path });
  }, { sizes, existing });
}

async function dropFiles(page, paths) {
  const before = await page.evaluate(() => document.querySelectorAll('#qv-list-body .qv-row').length);
  await page.evaluate((p) => window.qv._dropped(p), paths);
  await page.waitForFunction((n) => document.querySelectorAll('#qv-list-body .qv-row').length > n, before);
}

async function clickRow(page, name) {
  await page.locator('#qv-list-body .qv-row', { has: page.locator('.qv-name', { hasText: new RegExp(`^${name}$`) }) }).click();
}

// ---- opened archives -------------------------------------------------------------------------------

test('the save toast counts the changes left after the question about missing sources', async () => {
  const reply = { entries: openReply('/t/a.zip', [...NAMES, 'kept.txt']).entries, path: '/t/a.zip' };
  const { page, context, errors } = await openPage({ answers: { apply_ops: reply } });
  await openArchive(page, openReply('/t/a.zip', NAMES));
  await disk(page, { '/src/kept.txt': 12, '/src/gone.txt': 5 });
  await dropFiles(page, ['/src/kept.txt', '/src/gone.txt']);
  // gone.txt is removed from the disk before the save.
  await disk(page, { '/src/kept.txt': 12 });
  await page.focus('#qv-list');
  await page.keyboard.press('Control+S');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.equal(await page.textContent('#qv-confirm-title'), '部分源文件已不存在');
  await page.click('#qv-confirm-ok');
  await waitForCmd(page, 'apply_ops');
  assert.deepEqual((await lastOf(page, 'apply_ops')).ops, [{ op: 'add_file', src: '/src/kept.txt', target: 'kept.txt' }]);
  await page.waitForSelector('.qv-toast.ok >> text=已保存（1 项更改）');
  assert.deepEqual(errors, []);
  await context.close();
});

test('delete, rename and add are saved as exactly one apply_ops in that order', async () => {
  const reply = { entries: openReply('/t/a.zip', ['a/', 'a/x.txt', 'e2.txt', 'new.txt']).entries, path: '/t/a.zip' };
  const { page, context, errors } = await openPage({ answers: { apply_ops: reply } });
  await openArchive(page, openReply('/t/a.zip', NAMES));
  await disk(page, { '/src/new.txt': 12 });
  await clickRow(page, 'd.txt');
  await page.keyboard.press('Delete');
  await page.click('#qv-confirm-ok');
  await clickRow(page, 'e.txt');
  await page.keyboard.press('F2');
  await page.waitForFunction(() => document.activeElement.id === 'qv-rename-input');
  await page.fill('#qv-rename-input', 'e2.txt');
  await page.press('#qv-rename-input', 'Enter');
  await dropFiles(page, ['/src/new.txt']);
  await page.focus('#qv-list');
  await page.keyboard.press('Control+S');
  await waitForCmd(page, 'apply_ops');
  const msg = await lastOf(page, 'apply_ops');
  assert.deepEqual(msg.ops, [
    { op: 'delete', indices: [4] },
    { op: 'rename', index: 5, path: 'e2.txt' },
    { op: 'add_file', src: '/src/new.txt', target: 'new.txt' },
  ]);
  assert.equal('comment' in msg, false);
  await page.waitForSelector('.qv-toast.ok >> text=已保存（3 项更改）');
  assert.equal(await status(page), '已保存：/t/a.zip');
  assert.equal(await page.textContent('#qv-cmd-save span'), '保存');
  assert.deepEqual(errors, []);
  await context.close();
});

test('an emptied ZIP comment sends no ops and a null comment; no change sends nothing', async () => {
  const { page, context } = await openPage({
    answers: { comment_get: { isZip: true, comment: '旧注释' }, apply_ops: { entries: openReply('/t/a.zip', NAMES).entries, path: '/t/a.zip' } },
  });
  await openArchive(page, openReply('/t/a.zip', NAMES));
  await page.click('.qv-menu[data-menu="archive"]');
  await page.locator('.qv-ctx .qv-mi', { hasText: '压缩包注释…' }).click();
  await page.waitForFunction(() => document.getElementById('qv-comment-text').value === '旧注释');
  await page.fill('#qv-comment-text', '');
  await page.click('#qv-comment-save');
  await page.click('#qv-cmd-save');
  await waitForCmd(page, 'apply_ops');
  const msg = await lastOf(page, 'apply_ops');
  assert.deepEqual(msg.ops, []);
  assert.equal(msg.comment, null);
  assert.equal('comment' in msg, true);
  await context.close();
});

// The comment as stored, as it comes back from the text area after the user's edit (line ends
// as "\n"), and as it must be saved: line ends the user did not touch keep their bytes; one the
// user made takes the end the comment uses most. Undefined `saved`: nothing is staged.
const LINE_ENDS = [
  { stored: 'Release notes\r\nline two\r\n', area: 'Release notes\nline two\n', saved: undefined },
  { stored: 'Release notes\r\nline two\r\n', area: 'Release notes\nline two\nthree', saved: 'Release notes\r\nline two\r\nthree' },
  { stored: 'old mac\rline\r', area: 'old mac\nline\nX', saved: 'old mac\rline\rX' },
  { stored: 'old mac\rline\r', area: 'old mac\nnew\nline\n', saved: 'old mac\rnew\rline\r' },
  { stored: 'a\r\nb\nc\rd\r\n', area: 'a\nb!\nc\nd\nX', saved: 'a\r\nb!\nc\rd\r\nX' },
  { stored: 'a\r\nb\nc\rd\r\n', area: 'a\nb\nnew\nc\nd\n', saved: 'a\r\nb\nnew\r\nc\rd\r\n' },
  { stored: 'a\r\nb\nc', area: 'ab\nc', saved: 'ab\nc' },
  { stored: 'a\r\nb\r\n', area: 'a\nb', saved: 'a\r\nb' },
  // Two edits with unchanged lines between them, the first adding a line.
  { stored: '1\r\n2\n3\r4\r\n5\n6\r\n', area: '1\nx\n2\n3\n4\nfive\n6\n', saved: '1\r\nx\r\n2\n3\r4\r\nfive\n6\r\n' },
  { stored: '', area: 'one\ntwo', saved: 'one\ntwo' },
  { stored: 'a\r\nb', area: '', saved: null },
];

test('a comment edit keeps the line ends the user did not touch; an unchanged one stages nothing', async () => {
  const { page, context } = await openPage({
    answers: { apply_ops: { entries: openReply('/t/a.zip', NAMES).entries, path: '/t/a.zip' } },
  });
  for (const [k, row] of LINE_ENDS.entries()) {
    const what = JSON.stringify(row);
    await page.evaluate((c) => { window.__answers.comment_get = { isZip: true, comment: c }; }, row.stored);
    await openArchive(page, openReply('/t/a.zip', NAMES));
    await page.click('.qv-menu[data-menu="archive"]');
    await page.locator('.qv-ctx .qv-mi', { hasText: '压缩包注释…' }).click();
    await page.waitForSelector('#qv-comment-text:not([disabled])');
    await page.fill('#qv-comment-text', row.area);
    await page.click('#qv-comment-save');
    if (row.saved === undefined) {
      assert.equal(await page.textContent('#qv-cmd-save span'), '保存', what);
      assert.notEqual(await status(page), '注释已暂存（保存后生效）', what);
      continue;
    }
    await page.click('#qv-cmd-save');
    await waitForCmd(page, 'apply_ops', k);
    assert.equal((await lastOf(page, 'apply_ops')).comment, row.saved, what);
    await page.waitForSelector('.qv-toast.ok >> text=已保存（1 项更改）');
    await closeToasts(page);
  }
  await context.close();
});

test('missing sources ask before saving; removing them leaves nothing to send', async () => {
  const { page, context } = await openPage({ answers: { apply_ops: { entries: [], path: '/t/a.zip' } } });
  await openArchive(page, openReply('/t/a.zip', NAMES));
  const gone = Array.from({ length: 10 }, (_, k) => `/src/g${k}.txt`);
  await disk(page, Object.fromEntries(gone.map((p) => [p, 3])));
  await dropFiles(page, gone);
  await disk(page, {});
  await page.click('#qv-cmd-save');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.equal(await page.textContent('#qv-confirm-title'), '部分源文件已不存在');
  assert.equal(await page.textContent('#qv-confirm-body'),
    '以下文件/文件夹已被移动或删除，无法打包：\n' + gone.slice(0, 8).map((p) => '· ' + p).join('\n') +
    '\n… 共 10 项\n\n继续保存将从压缩包内容中移除这些条目。');
  assert.equal(await page.textContent('#qv-confirm-ok'), '移除并继续');
  await page.click('#qv-confirm-cancel');
  assert.equal(await count(page, 'apply_ops'), 0);
  assert.equal(await page.textContent('#qv-cmd-save span'), '保存 (10)');
  await page.click('#qv-cmd-save');
  await page.click('#qv-confirm-ok');
  await page.waitForFunction(() => document.querySelector('#qv-cmd-save span').textContent === '保存');
  assert.equal(await count(page, 'apply_ops'), 0);
  await context.close();
});

test('a cancelled save keeps the changes; a failed one says why', async () => {
  const { page, context } = await openPage({ answers: { apply_ops: { __error: { code: 3, message: '已取消' } } } });
  await openArchive(page, openReply('/t/a.zip', NAMES));
  await clickRow(page, 'd.txt');
  await page.keyboard.press('Delete');
  await page.click('#qv-confirm-ok');
  await page.click('#qv-cmd-save');
  await page.waitForSelector('.qv-toast.warn');
  assert.equal(await toastText(page, 'warn'), '已取消保存');
  assert.equal(await status(page), '已取消');
  await page.evaluate(() => { window.__answers.apply_ops = { __error: { code: 1, message: '磁盘已满' } }; });
  await page.click('#qv-cmd-save');
  await page.waitForSelector('.qv-toast.err');
  assert.equal(await toastText(page, 'err'), '磁盘已满');
  assert.equal(await page.textContent('#qv-cmd-save span'), '保存 (1)');
  await context.close();
});

// ---- the new-archive dialog ------------------------------------------------------------------------

const CFG = { format: '7z', level: 12, encrypt_header: true, volume_mb: 100, solid: true, threads: 4 };

async function newArchive(page, paths, sizes) {
  await disk(page, sizes || Object.fromEntries(paths.map((p) => [p, 1000])));
  await page.keyboard.press('Control+N');
  await page.waitForFunction(() => document.getElementById('qv-view-browse').classList.contains('active'));
  await dropFiles(page, paths);
  await page.waitForSelector('.qv-toast.ok >> text=已加入待打包清单（保存后生效）');
  await closeToasts(page);
}

async function openSaveDialog(page) {
  await page.focus('#qv-list');
  await page.keyboard.press('Control+S');
  await page.waitForSelector('#qv-dlg-new:not([hidden])');
}

test('the new-archive dialog: defaults from the settings and the proposed name for one source', async () => {
  const { page, context, errors } = await openPage({ answers: { settings_get: CFG } });
  await newArchive(page, ['/data/photos/假期.tar.gz']);
  await openSaveDialog(page);
  const values = await page.evaluate(() => ({
    format: document.getElementById('qv-new-format').value, level: document.getElementById('qv-new-level').value,
    levelText: document.getElementById('qv-new-level-num').textContent + document.getElementById('qv-new-level-hint').textContent,
    vol: document.getElementById('qv-new-vol').value, solid: document.getElementById('qv-new-solid').checked,
    threads: document.getElementById('qv-new-threads').value, eh: document.getElementById('qv-new-eh').checked,
    ehOn: !document.getElementById('qv-new-eh').disabled, ehHint: document.getElementById('qv-new-eh-hint').textContent,
    more: document.getElementById('qv-new-more').open,
  }));
  assert.deepEqual(values, {
    format: '7z', level: '9', levelText: '9最小', vol: '100M', solid: true, threads: '4', eh: true, ehOn: true,
    ehHint: '设置密码后生效', more: false,
  });
  assert.match(await page.inputValue('#qv-new-out'), new RegExp(`^/data/photos/假期_${TS}\\.7z$`));
  assert.equal(await page.isVisible('#qv-new-comment'), false);
  assert.equal(await page.textContent('#qv-new-summary'), '共 1 项（来自当前待打包清单）');
  assert.equal(await page.textContent('.qv-new-where'), '包根 · 来自磁盘');
  // Each name of the paths between FSI and PDI.
  assert.equal(await page.getAttribute('.qv-new-item', 'title'),
    '/\u2068data\u2069/\u2068photos\u2069/\u2068假期.tar.gz\u2069 → \u2068假期.tar.gz\u2069');
  await shootBoth(page, 'new-archive-dialog');
  // A format change re-proposes the name and updates the rows that depend on it.
  await page.selectOption('#qv-new-format', 'zip');
  assert.match(await page.inputValue('#qv-new-out'), new RegExp(`^/data/photos/假期_${TS}\\.zip$`));
  assert.equal(await page.isDisabled('#qv-new-eh'), true);
  assert.equal(await page.textContent('#qv-new-eh-hint'), '仅 7Z 支持；ZIP 加密时文件列表仍可见，解压才需密码');
  await page.click('#qv-new-more summary');
  assert.equal(await page.isVisible('#qv-new-comment'), true);
  await shootBoth(page, 'new-archive-dialog-open');
  // Typing stops the automatic name.
  await page.fill('#qv-new-out', '/o/mine.zip');
  await page.selectOption('#qv-new-format', 'tar.gz');
  assert.equal(await page.inputValue('#qv-new-out'), '/o/mine.zip');
  assert.deepEqual(errors, []);
  await context.close();
});

test('proposed names: several sources, and sources sharing only the root', async () => {
  const cases = [
    [['/data/x/a.txt', '/data/x/sub/b.txt'], `^/data/x/x_${TS}\\.zip$`],
    [['/data/x/a.txt', '/data/xy/b.txt'], `^/data/data_${TS}\\.zip$`],
    // Sharing only the root: beside the first source, not in the root.
    [['/home/u/a.txt', '/tmp/c.txt'], `^/home/u/压缩包_${TS}\\.zip$`],
    [['/Data/a.txt', '/data/b.txt'], `^/Data/压缩包_${TS}\\.zip$`],
  ];
  for (const [paths, want] of cases) {
    const { page, context } = await openPage({ answers: { settings_get: { format: 'zip' } } });
    await newArchive(page, paths);
    await openSaveDialog(page);
    assert.match(await page.inputValue('#qv-new-out'), new RegExp(want), paths.join(' '));
    await context.close();
  }
});

test('the new-archive dialog: a bare name goes beside the sources, and a double press saves once', async () => {
  const { page, context, errors } = await openPage({ answers: {
    settings_get: { format: 'zip' }, create: { out: '/src/名字.zip', size: 1 }, open: openReply('/src/名字.zip', ['a.txt']) } });
  await newArchive(page, ['/src/a.txt']);
  // The output check waits, as on a slow disk, while 保存 is pressed again.
  await page.evaluate(() => { window.__handlers.path_info = () => '__hold'; });
  await openSaveDialog(page);
  await page.fill('#qv-new-out', '名字.zip');
  await page.click('#qv-new-save');
  await page.click('#qv-new-save');
  await page.waitForFunction(() => window.__held.some((m) => m.cmd === 'path_info'));
  await page.evaluate(() => {
    window.__handlers.path_info = () => ({ exists: false });
    window.__held.slice().forEach((m) => window.__reply(m.id, { exists: false }));
  });
  await waitForCmd(page, 'create');
  // The new archive opens once it is written.
  await waitForCmd(page, 'open');
  assert.equal((await sent(page)).filter((m) => m.cmd === 'create').length, 1);
  assert.equal((await lastOf(page, 'create')).out, '/src/名字.zip');
  assert.equal(await page.isVisible('#qv-dlg-new'), false);
  assert.equal(await page.$$eval('.qv-toast', (t) => t.filter((x) => x.textContent.includes('已有任务正在进行')).length), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('refusals of the new-archive dialog', async () => {
  const { page, context } = await openPage({ answers: { settings_get: { format: 'zip' }, create: { out: '/o/x.zip', size: 1 } } });
  await newArchive(page, ['/src/a.txt']);
  const cases = [
    [{ vol: '50K' }, '分片大小须为大于等于 0 的有效大小，如 100K、500K、100M、1G；0 表示不分片'],
    [{ vol: 'abc' }, '分片大小须为大于等于 0 的有效大小，如 100K、500K、100M、1G；0 表示不分片'],
    [{ out: '  ' }, '请指定输出路径'],
    [{ out: '/o/x.7z' }, '输出文件扩展名应为 .zip'],
    [{ out: '/o/x.zip', pw: 'a', pw2: 'b' }, '两次输入的密码不一致'],
    // A tar form stores no encryption: the password is refused, never dropped.
    [{ format: 'tar.gz', out: '/o/x.tar.gz', pw: 's', pw2: 's' }, 'TAR+GZ 不支持加密，密码仅对 ZIP / 7Z 生效'],
    [{ format: 'tar.zst', out: '/o/x', pw: 's', pw2: 's' }, 'TAR+ZSTD 不支持加密，密码仅对 ZIP / 7Z 生效'],
    [{ out: '/o/' }, '输出路径是文件夹，请在其后加上压缩包的文件名'],
  ];
  for (const [fields, want] of cases) {
    await openSaveDialog(page);
    await page.click('#qv-new-more summary');
    await page.selectOption('#qv-new-format', fields.format || 'zip');
    if (fields.vol !== undefined) await page.fill('#qv-new-vol', fields.vol);
    await page.fill('#qv-new-out', fields.out === undefined ? '/o/x.zip' : fields.out);
    if (fields.pw) { await page.fill('#qv-new-pw', fields.pw); await page.fill('#qv-new-pw2', fields.pw2); }
    await page.click('#qv-new-save');
    await page.waitForSelector('#qv-new-error:not([hidden])');
    assert.equal(await page.textContent('#qv-new-error'), want, JSON.stringify(fields));
    if (fields.format) assert.equal(await page.evaluate(() => document.activeElement.id), 'qv-new-pw');
    if (fields.format === 'tar.gz') await shootBoth(page, 'new-archive-password-refused');
    await page.click('#qv-new-cancel');
  }
  // The split dialog makes the size mandatory: 0 is refused there.
  await page.click('#qv-cmd-split');
  await page.fill('#qv-split-size', '100K');
  await page.click('#qv-split-ok');
  await page.waitForSelector('#qv-dlg-new:not([hidden])');
  assert.equal(await page.inputValue('#qv-new-vol'), '100K');
  assert.equal(await page.evaluate(() => document.getElementById('qv-new-more').open), true);
  await page.waitForFunction(() => document.activeElement.id === 'qv-new-vol');
  await page.fill('#qv-new-vol', '0');
  await page.click('#qv-new-save');
  assert.equal(await page.textContent('#qv-new-error'), '分片大小须为大于 0 的有效大小，如 100K、500K、100M、1G（最小 100K）');
  // A name without extension gets the format's.
  await page.fill('#qv-new-vol', '0.1M');
  await page.fill('#qv-new-out', '/o/plain');
  await page.click('#qv-new-save');
  await waitForCmd(page, 'create');
  const msg = await lastOf(page, 'create');
  assert.equal(msg.out, '/o/plain.zip');
  assert.equal(msg.volume_bytes, 104858);
  assert.equal(await count(page, 'create'), 1);
  await context.close();
});

// Names that read as others ("photo\u202Egnp" reads "photopng"): each field keeps the exact text
// and shows it below as the list does; a plain text shows nothing there.
const ESCAPED_FIELDS = [
  { field: 'qv-rename-input', shot: 'dialog-rename-escaped', value: /^report\u202Egpj\.exe$/,
    open: async (page) => { await page.click('#qv-entry-e-0'); await page.keyboard.press('F2'); } },
  { field: 'qv-cv-out', shot: 'convert-escaped', value: /^\/t\/photo\u202Egnp-converted\.zip$/,
    open: async (page) => {
      await page.click('.qv-menu[data-menu="archive"]');
      await page.locator('.qv-ctx .qv-mi', { hasText: '转换为其他格式…' }).click();
    } },
  { field: 'qv-new-out', shot: 'new-archive-escaped', value: new RegExp(`^/t/src/photo\u202Egnp\\.txt_${TS}\\.zip$`),
    open: async (page) => { await newArchive(page, ['/t/src/photo\u202Egnp.txt']); await openSaveDialog(page); } },
];

test('fields holding a name or a path keep it exact and show it escaped below', async () => {
  const { page, context, errors } = await openPage();
  await openArchive(page, openReply('/t/photo\u202Egnp.zip', ['report\u202Egpj.exe', 'a.txt']));
  for (const row of ESCAPED_FIELDS) {
    await row.open(page);
    const note = `#${row.field}-shown`;
    await page.waitForSelector(note);
    const value = await page.inputValue(`#${row.field}`);
    assert.match(value, row.value);
    assert.equal(await page.textContent(note), '含不可见、控制或方向字符，转义后为：' + value.replace('\u202E', '\\u202E'));
    await shootBoth(page, row.shot);
    await page.fill(`#${row.field}`, 'plain.zip');
    assert.equal(await page.isHidden(note), true, row.field);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('output and its .001 present: the question, then the first free candidate', async () => {
  const { page, context } = await openPage({
    answers: { settings_get: { format: '7z' }, create: { out: '/o/a (2).7z', size: 2048 }, recent_get: { recent: [] } },
  });
  await newArchive(page, ['/src/a.txt', '/src/b'], { '/src/a.txt': 100, '/src/b': -1 });
  await disk(page, { '/src/a.txt': 100, '/src/b': -1 }, ['/o/a.7z', '/o/a.7z.001', '/o/a (1).7z.001']);
  await openSaveDialog(page);
  await page.fill('#qv-new-out', '/o/a.7z');
  await page.click('#qv-new-more summary');
  await page.fill('#qv-new-pw', 's3');
  await page.fill('#qv-new-pw2', 's3');
  await page.press('#qv-new-out', 'Enter');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.equal(await page.textContent('#qv-confirm-title'), '输出文件与同名分片已存在');
  assert.equal(await page.textContent('#qv-confirm-body'),
    '「/o/a.7z」「/o/a.7z.001」已存在。自动重命名会保留现有文件；覆盖会先完成新压缩包，再替换旧文件，并清理同名的旧分片（.001、.002 等）。');
  await page.evaluate(() => { window.__answers.open = { path: '/o/a (2).7z', format: '7z', size: 2048, isVolume: false, entries: [] }; });
  await page.click('#qv-confirm-ok');
  await waitForCmd(page, 'create');
  const msg = await lastOf(page, 'create');
  assert.deepEqual(msg, {
    ...msg, out: '/o/a (2).7z', format: '7z', password: 's3', encrypt_header: false, comment: null, volume_bytes: 0,
    inputs: [{ path: '/src/a.txt', name: 'a.txt' }, { path: '/src/b', name: 'b' }],
  });
  await waitForCmd(page, 'open');
  assert.equal((await lastOf(page, 'open')).path, '/o/a (2).7z');
  await page.waitForSelector('.qv-toast.ok >> text=已保存 · 2.0 KB');
  assert.equal(await status(page), '已打开 a (2).7z · 0 个条目 · 7Z');
  await context.close();
});

test('a volume save reopens from .001; the alternative keeps the path', async () => {
  const { page, context } = await openPage({ answers: { settings_get: { format: 'zip' }, create: { out: '/o/v.zip', size: 300000 } } });
  await newArchive(page, ['/src/big.bin'], { '/src/big.bin': 300000 });
  await disk(page, { '/src/big.bin': 300000 }, ['/o/v.zip']);
  await page.evaluate(() => { window.__answers.open = { path: '/o/v.zip.001', format: 'zip', size: 1, isVolume: true, entries: [] }; });
  await openSaveDialog(page);
  await page.fill('#qv-new-out', '/o/v.zip');
  await page.click('#qv-new-more summary');
  await page.fill('#qv-new-vol', '100K');
  await page.fill('#qv-new-comment', '  说明  ');
  await page.click('#qv-new-save');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.equal(await page.textContent('#qv-confirm-title'), '输出文件已存在');
  // The archive is cut into pieces and its base removed once written.
  await page.evaluate(() => window.__disk.existing.delete('/o/v.zip'));
  await page.click('#qv-confirm-alt');
  await waitForCmd(page, 'open');
  const create = await lastOf(page, 'create');
  assert.deepEqual({ out: create.out, volume_bytes: create.volume_bytes, comment: create.comment }, { out: '/o/v.zip', volume_bytes: 102400, comment: '说明' });
  assert.equal((await lastOf(page, 'open')).path, '/o/v.zip.001');
  await context.close();
});

test('a failed create reopens the dialog with the error; cancelling then settles', async () => {
  const { page, context } = await openPage({ answers: { settings_get: { format: 'zip' }, create: { __error: { code: 1, message: '磁盘已满' } } } });
  await newArchive(page, ['/src/a.txt']);
  await openSaveDialog(page);
  await page.fill('#qv-new-out', '/o/f.zip');
  await page.click('#qv-new-save');
  await waitForCmd(page, 'create');
  await page.waitForSelector('#qv-dlg-new:not([hidden]) #qv-new-error:not([hidden])');
  assert.equal(await page.textContent('#qv-new-error'), '压缩失败：磁盘已满');
  assert.equal(await page.isDisabled('#qv-new-save'), false);
  assert.equal(await page.inputValue('#qv-new-out'), '/o/f.zip');
  await page.click('#qv-new-cancel');
  assert.equal(await page.isVisible('#qv-dlg-new'), false);
  assert.equal(await page.textContent('#qv-id-badge'), '未保存');
  await context.close();
});

test('the output name from the identity row', async () => {
  const { page, context } = await openPage({ answers: { settings_get: { format: 'zip' } } });
  await newArchive(page, ['/src/a.txt']);
  await page.click('#qv-identity', { button: 'right' });
  await page.locator('.qv-ctx .qv-mi', { hasText: '设定输出文件名…' }).click();
  await page.waitForSelector('#qv-id-name-edit');
  assert.equal(await page.inputValue('#qv-id-name-edit'), '未命名.zip');
  await page.fill('#qv-id-name-edit', '报告');
  await page.press('#qv-id-name-edit', 'Enter');
  assert.equal(await page.textContent('#qv-id-name'), '报告.zip');
  await openSaveDialog(page);
  assert.equal(await page.inputValue('#qv-new-out'), '/src/报告.zip');
  await context.close();
});

// ---- split -----------------------------------------------------------------------------------------

test('splitting an opened archive: the estimate, existing pieces, and the command', async () => {
  const { page, context, errors } = await openPage({
    answers: {
      split_existing: { parts: ['/t/a.zip.001', '/t/a.zip.002', '/t/a.zip.003'], base: '/t/a.zip', dir: '/t', count: 3,
        source_size: 262144000, source_removed: false, source_remove_error: null, closed: false, session_closed: false },
    },
  });
  await openArchive(page, openReply('/t/a.zip', NAMES, { size: 250 * 1048576 }));
  await disk(page, { '/t/a.zip.002': 5 });
  await page.click('#qv-cmd-split');
  await page.waitForSelector('#qv-dlg-split:not([hidden])');
  assert.equal(await page.inputValue('#qv-split-size'), '100M');
  assert.equal(await page.textContent('#qv-split-estimate'), '预计切成 3 片（压缩包 250 MB ÷ 每片 100 MB）');
  assert.equal(await page.textContent('#qv-split-source'), '/t/a.zip（250 MB）');
  assert.equal(await page.textContent('.qv-preset.on'), '100M');
  await shootBoth(page, 'split-dialog-existing');
  await page.click('.qv-preset >> text=1G');
  assert.equal(await page.textContent('#qv-split-estimate'), '1 片（内容比分片大小还小，不用分片）');
  await page.fill('#qv-split-size', '99K');
  await page.press('#qv-split-size', 'Enter');
  assert.equal(await page.textContent('#qv-split-error'), '请输入有效的大小，如 100K、500K、100M、1G（最小 100K）');
  assert.equal(await page.textContent('#qv-split-estimate'), '—');
  await page.fill('#qv-split-size', '100m');
  await page.check('#qv-split-remove');
  await page.click('#qv-split-ok');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.equal(await page.textContent('#qv-confirm-title'), '分片文件已存在');
  assert.equal(await page.textContent('#qv-confirm-body'), '目标位置已有 1 个分片文件（如 a.zip.002）。继续将覆盖它们。');
  assert.deepEqual((await lastOf(page, 'path_stats')).paths, ['/t/a.zip.001', '/t/a.zip.002', '/t/a.zip.003']);
  await page.click('#qv-confirm-ok');
  await waitForCmd(page, 'split_existing');
  const msg = await lastOf(page, 'split_existing');
  assert.deepEqual({ ...msg, id: 0 }, { id: 0, cmd: 'split_existing', path: '/t/a.zip', out: '/t/a.zip', size_bytes: 104857600, remove_source: true, overwrite: true });
  await page.waitForSelector('.qv-toast.ok');
  assert.equal(await toastText(page, 'ok'), '已生成 3 个分片（a.zip.001 …）');
  // The size is remembered for the next time.
  await page.click('#qv-cmd-split');
  assert.equal(await page.inputValue('#qv-split-size'), '100M');
  assert.deepEqual(errors, []);
  await context.close();
});

test('split reads the size the archive has now: a save since the opening changed it', async () => {
  const { page, context, errors } = await openPage();
  // Opened at 150 MB; the file holds 250 MB now, and an older .003 lies beside it.
  await openArchive(page, openReply('/t/a.zip', NAMES, { size: 150 * 1048576 }));
  await disk(page, { '/t/a.zip': 250 * 1048576, '/t/a.zip.003': 5 });
  await page.click('#qv-cmd-split');
  await page.waitForSelector('#qv-dlg-split:not([hidden])');
  await page.waitForFunction(() => document.getElementById('qv-split-source').textContent === '/t/a.zip（250 MB）');
  assert.equal(await page.textContent('#qv-split-estimate'), '预计切成 3 片（压缩包 250 MB ÷ 每片 100 MB）');
  await page.click('#qv-split-ok');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.equal(await page.textContent('#qv-confirm-body'), '目标位置已有 1 个分片文件（如 a.zip.003）。继续将覆盖它们。');
  assert.deepEqual(errors, []);
  await context.close();
});

test('split: a new archive goes through the save dialog; a volume piece and an empty archive are refused', async () => {
  const { page, context } = await openPage({ answers: { settings_get: { format: 'zip' } } });
  await newArchive(page, ['/src/a.bin'], { '/src/a.bin': 3 * 1048576 });
  await page.click('#qv-cmd-split');
  assert.equal(await page.isVisible('#qv-split-source-row'), false);
  assert.equal(await page.textContent('#qv-split-hint'), '设置每一片的大小。确认后选择输出位置，保存时自动生成 .001、.002 等分片文件。');
  await page.fill('#qv-split-size', '1M');
  assert.equal(await page.textContent('#qv-split-estimate'), '预计切成 3 片（待打包内容 3.0 MB ÷ 每片 1.0 MB）');
  await shootBoth(page, 'split-dialog-new');
  await page.click('#qv-split-cancel');
  await context.close();

  const second = await openPage();
  await openArchive(second.page, openReply('/t/v.zip.001', NAMES, { isVolume: true }));
  assert.equal(await second.page.isDisabled('#qv-cmd-split'), true);
  await second.page.evaluate(() => { const b = document.getElementById('qv-cmd-split'); b.disabled = false; b.click(); });
  await second.page.waitForSelector('.qv-toast.warn');
  assert.equal(await toastText(second.page, 'warn'), '这已经是分片文件，无法再次分片');
  await second.context.close();
});

test('files dropped while the dialog is open join its list; the progress whole is the sources\' size', async () => {
  const { page, context } = await openPage({ answers: { settings_get: { format: 'zip' }, create: '__hold' } });
  await newArchive(page, ['/src/a.bin'], { '/src/a.bin': 1000, '/src/b.bin': 3000 });
  await openSaveDialog(page);
  await page.evaluate(() => window.qv._dropped(['/src/b.bin']));
  await page.waitForFunction(() => document.querySelectorAll('.qv-new-item').length === 2);
  assert.equal(await page.textContent('#qv-new-summary'), '共 2 项（来自当前待打包清单）');
  await page.fill('#qv-new-out', '/o/p.zip');
  await page.click('#qv-new-save');
  await waitForCmd(page, 'create');
  await page.waitForSelector('#qv-dlg-progress:not([hidden])');
  assert.equal(await page.textContent('#qv-prog-title'), '正在压缩');
  await page.evaluate(() => window.qv._event({ event: 'progress', done: 2000, total: 2000, entry: 'b.bin', phase: '压缩' }));
  assert.equal(await page.textContent('#qv-prog-pct'), '50.0%');
  const msg = await lastOf(page, 'create');
  assert.deepEqual(msg.inputs, [{ path: '/src/a.bin', name: 'a.bin' }, { path: '/src/b.bin', name: 'b.bin' }]);
  await page.evaluate(() => { window.__answers.open = { path: '/o/p.zip', format: 'zip', size: 1, isVolume: false, entries: [] }; });
  await page.evaluate((id) => window.__reply(id, { out: '/o/p.zip', size: 900 }), msg.id);
  await waitForCmd(page, 'open');
  await context.close();
});
