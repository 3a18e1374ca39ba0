// The archive tools in chromium with the fake host: conversion, the self-extractor, repair,
// comparison, entry properties, hand-off to the default program and the file manager, and the
// file-name encoding; outside names in their reports stay text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, openPage, cmds, waitForCmd, lastOf, openReply, openArchive, shoot } from './page_harness.mjs';

before(launch);
after(shutdown);

const IMG = '<img src=x onerror="window.__pwned=1">';
const row = (name) => `#qv-list-body .qv-row:has(.qv-name:text-is("${name}"))`;
const archiveMenu = async (page, label) => {
  await page.click('.qv-menu[data-menu="archive"]');
  await page.click(`.qv-ctx .qv-mi:has(.qv-mi-label:text-is("${label}"))`);
};
const messageBody = (page) => page.textContent('#qv-message-body');

test('conversion proposes an output beside the archive, never the archive itself', async () => {
  // [archive, format chosen, proposed output]
  const cases = [
    ['/d/a.zip', 'zip', '/d/a-converted.zip'],
    ['/d/a.zip', '7z', '/d/a.7z'],
    ['/d/a.zip', 'tar.zst', '/d/a.tar.zst'],
    ['/d/报告 v2.tar.gz', 'tar.gz', '/d/报告 v2-converted.tar.gz'],
    ['/d/报告 v2.tar.gz', 'zip', '/d/报告 v2.zip'],
  ];
  const { page, context } = await openPage({});
  for (const [archive, format, proposed] of cases) {
    await openArchive(page, openReply(archive, ['x.txt']));
    await page.evaluate(() => { document.getElementById('qv-cv-out').value = ''; });
    await archiveMenu(page, '转换为其他格式…');
    await page.waitForSelector('#qv-dlg-convert:not([hidden])');
    assert.equal(await page.textContent('#qv-cv-line'), `把「${archive.slice(3)}」转换为新格式重新打包（原文件不动）。`);
    if (format !== 'zip') await page.selectOption('#qv-cv-format', format);
    assert.equal(await page.inputValue('#qv-cv-out'), proposed, `${archive} ${format}`);
    await page.keyboard.press('Escape');
  }
  await context.close();
});

test('conversion proposes the folder of the archive open now, not of the one before', async () => {
  const { page, context, errors } = await openPage({});
  // [archive, proposed output]
  for (const [archive, proposed] of [['/d/a.zip', '/d/a-converted.zip'], ['/e/其它/b.zip', '/e/其它/b-converted.zip']]) {
    await openArchive(page, openReply(archive, ['x.txt']));
    await archiveMenu(page, '转换为其他格式…');
    await page.waitForSelector('#qv-dlg-convert:not([hidden])');
    assert.equal(await page.inputValue('#qv-cv-out'), proposed, archive);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('conversion: refused passwords, the request, failure and success', async () => {
  const { page, context } = await openPage({ answers: { convert: { __error: { code: 1, message: '磁盘已满' } }, open_path: { opened: true } } });
  await openArchive(page, openReply('/d/a.zip', ['x.txt']));
  await archiveMenu(page, '转换为其他格式…');
  await page.selectOption('#qv-cv-format', 'tar.gz');
  await page.fill('#qv-cv-pw', 'secret');
  await page.click('#qv-cv-start');
  assert.equal(await page.textContent('#qv-cv-error'), 'TAR+GZ 不支持加密，密码仅对 ZIP / 7Z 生效');
  assert.equal((await cmds(page)).includes('convert'), false);
  await page.fill('#qv-cv-out', '');
  await page.fill('#qv-cv-pw', '');
  await page.click('#qv-cv-start');
  assert.equal(await page.textContent('#qv-cv-error'), '请指定输出路径');
  // A name without the extension gets it; a failure reopens the dialog with the reason.
  await page.selectOption('#qv-cv-format', '7z');
  await page.fill('#qv-cv-out', '/out/新包');
  await page.fill('#qv-cv-pw', 'pw');
  await page.press('#qv-cv-pw', 'Enter');
  await waitForCmd(page, 'convert');
  const msg = await lastOf(page, 'convert');
  assert.deepEqual({ out: msg.out, format: msg.format, password: msg.password }, { out: '/out/新包.7z', format: '7z', password: 'pw' });
  await page.waitForSelector('#qv-dlg-convert:not([hidden])');
  assert.equal(await page.textContent('#qv-cv-error'), '转换失败：磁盘已满');
  assert.equal(await page.inputValue('#qv-cv-format'), '7z');
  await shoot(page, 'convert-failed-light');
  await page.evaluate(() => { window.__answers.convert = { out: '/out/新包.7z' }; });
  await page.click('#qv-cv-start');
  await page.waitForSelector('.qv-toast.ok:has-text("转换完成 · 7Z")');
  assert.equal(await page.textContent('#qv-status-msg'), '转换完成：/out/新包.7z');
  assert.equal((await lastOf(page, 'convert')).password, 'pw');
  await page.click('.qv-toast.ok .qv-toast-action:text-is("打开文件夹")');
  await waitForCmd(page, 'open_path');
  assert.equal((await lastOf(page, 'open_path')).path, '/out');
  // Without a password the request carries null.
  await archiveMenu(page, '转换为其他格式…');
  assert.equal(await page.inputValue('#qv-cv-format'), 'zip');
  assert.equal(await page.inputValue('#qv-cv-pw'), '');
  await page.evaluate(() => { window.__answers.convert = { __error: { code: 3, message: '已取消' } }; });
  await page.click('#qv-cv-start');
  await page.waitForFunction(() => window.__sent.filter((m) => m.cmd === 'convert').length === 3);
  assert.equal((await lastOf(page, 'convert')).password, null);
  await page.waitForSelector('.qv-toast:has-text("已取消转换")');
  assert.equal(await page.textContent('#qv-status-msg'), '已取消');
  await context.close();
});

test('the self-extractor: ZIP only, named without .exe', async () => {
  const { page, context } = await openPage({ answers: { pick_save: { path: '/out/a' }, make_sfx: { out: '/out/a' } } });
  await openArchive(page, openReply('/d/a.7z', ['x.txt']));
  await page.evaluate(() => window.qv !== undefined);
  await page.click('.qv-menu[data-menu="archive"]');
  assert.equal(await page.$eval('.qv-ctx .qv-mi:has(.qv-mi-label:text-is("创建自解压包…"))', (m) => m.classList.contains('disabled')), true);
  await page.keyboard.press('Escape');
  await openArchive(page, openReply('/d/a.zip', ['x.txt']));
  await archiveMenu(page, '创建自解压包…');
  await waitForCmd(page, 'make_sfx');
  const pick = await lastOf(page, 'pick_save');
  assert.deepEqual({ format: pick.format, name: pick.name }, { format: 'exe', name: 'a' });
  assert.equal((await lastOf(page, 'make_sfx')).out, '/out/a');
  await page.waitForSelector('.qv-toast.ok:has-text("自解压包已创建")');
  assert.equal(await page.textContent('#qv-status-msg'), '已创建自解压包 → /out/a');
  await context.close();
});

test('repair: the report, and the plain notice for an intact archive', async () => {
  const recovered = Array.from({ length: 12 }, (_, k) => `f${k}.txt`);
  const { page, context } = await openPage({
    answers: {
      pick_open: { path: `/d/${IMG}.zip` },
      repair: { out: `/d/${IMG}-repaired.zip`, recovered, partial: ['p.bin', IMG], skipped: ['s.bin'], notes: ['中央目录缺失，已按本地头重建', IMG] },
    },
  });
  await page.evaluate(() => window.qv !== undefined);
  await page.click('.qv-menu[data-menu="archive"]');
  await page.click('.qv-ctx .qv-mi:has(.qv-mi-label:text-is("修复压缩包…"))');
  await page.waitForSelector('#qv-dlg-message:not([hidden])');
  assert.equal(await page.textContent('#qv-message-title'), '修复完成');
  assert.equal(await page.textContent('#qv-message-sub'), `${IMG}.zip`);
  assert.equal(await messageBody(page), [`已生成：/d/${IMG}-repaired.zip`, '完整恢复 12 项', `部分恢复：p.bin、${IMG}`,
    '无法恢复：s.bin', '', '中央目录缺失，已按本地头重建', IMG].join('\n'));
  assert.equal((await lastOf(page, 'repair')).path, `/d/${IMG}.zip`);
  await shoot(page, 'repair-report-light');
  await page.click('#qv-message-ok');
  await page.evaluate(() => { window.__answers.repair = { __error: { code: 1, message: '压缩包结构完整，无需修复' } }; });
  await page.click('.qv-menu[data-menu="archive"]');
  await page.click('.qv-ctx .qv-mi:has(.qv-mi-label:text-is("修复压缩包…"))');
  await page.waitForSelector('.qv-toast:has-text("压缩包可以正常打开，无需修复")');
  assert.equal(await page.$$eval('.qv-toast.err', (t) => t.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});

test('comparison: counts, sections with what is left over, and a password for B', async () => {
  const result = {
    same: 40, countA: 48, countB: 47, onlyACount: 5, onlyBCount: 2, changedCount: 3,
    onlyA: ['a/1.txt', 'a/2.txt', IMG], onlyB: ['b/x.txt', 'b/y.txt'],
    changed: [{ name: 'c.txt', sizeA: 1024, sizeB: 2048 }, { name: IMG, sizeA: 10, sizeB: 0 }],
  };
  const { page, context } = await openPage({ answers: { pw_get: { password: 'rememberedB' } } });
  await page.evaluate((r) => {
    window.__handlers.compare = (m) => (m.password === 'rememberedB' ? r : { __error: { code: 2, message: '需要密码' } });
  }, result);
  await openArchive(page, openReply('/d/本包.zip', ['x.txt']));
  await page.evaluate(() => { window.__answers.pick_open = { path: '/e/其他 包.zip' }; });
  await archiveMenu(page, '与另一个压缩包对比…');
  await page.waitForSelector('#qv-dlg-message:not([hidden])');
  assert.equal((await lastOf(page, 'pw_get')).path, '/e/其他 包.zip');
  const tries = (await (await page.evaluateHandle(() => window.__sent.filter((m) => m.cmd === 'compare'))).jsonValue());
  assert.deepEqual(tries.map((m) => [m.path, m.password]), [['/e/其他 包.zip', null], ['/e/其他 包.zip', 'rememberedB']]);
  assert.equal(await page.textContent('#qv-message-title'), '对比结果');
  assert.equal(await page.textContent('#qv-message-sub'), '「本包.zip」（48 个文件）↔ 「其他 包.zip」（47 个文件）· 按文件名 + 大小 / CRC 比较');
  assert.equal(await messageBody(page), [
    '相同条目：40', '仅在「本包.zip」：5', '仅在「其他 包.zip」：2', '内容不同：3',
    '', '— 仅在「本包.zip」 —', '  a/1.txt', '  a/2.txt', `  ${IMG}`, '  … 还有 2 项',
    '', '— 仅在「其他 包.zip」 —', '  b/x.txt', '  b/y.txt',
    '', '— 内容不同（大小 A → B） —', '  c.txt  1.0 KB → 2.0 KB', `  ${IMG}  10 B → 0 B`, '  … 还有 1 项',
  ].join('\n'));
  await shoot(page, 'compare-result-light');
  // A password asked for B names B, and is asked under B's path.
  await page.click('#qv-message-ok');
  await page.evaluate(() => { window.__answers.pw_get = { password: null }; window.__answers.pw_set = { saved: true }; });
  await archiveMenu(page, '与另一个压缩包对比…');
  await page.waitForSelector('#qv-dlg-password:not([hidden])');
  assert.equal(await page.textContent('#qv-pw-text'), '「其他 包.zip」已加密，请输入密码。');
  await page.fill('#qv-pw-input', 'rememberedB');
  await page.check('#qv-pw-remember');
  await page.click('#qv-pw-ok');
  await page.waitForSelector('#qv-dlg-message:not([hidden])');
  assert.equal((await lastOf(page, 'pw_set')).path, '/e/其他 包.zip');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});

test('entry properties: archive entries with SHA-256 and media facts; disk items without', async () => {
  const { page, context } = await openPage({
    answers: {
      hash: { sha256: 'ab'.repeat(32) }, path_stats: { stats: [{ isDir: false, size: 2048, mtime: 0 }] },
      preview: { kind: 'audio', meta: { name: 'song.flac', duration: 245, sampleRate: 48000, bitrate: 900, channels: 2 } },
    },
  });
  const reply = openReply('/d/p.zip', ['docs/readme.txt', 'song.flac']);
  reply.entries[0].encrypted = true;
  await openArchive(page, reply);
  const props = () => page.$$eval('#qv-props-table dt', (dts) => Object.fromEntries(dts.map((d) => [d.textContent, d.nextElementSibling.textContent])));
  await page.click(row('song.flac'), { button: 'right' });
  await page.click('.qv-ctx .qv-mi:has(.qv-mi-label:text-is("属性"))');
  await page.waitForSelector('#qv-dlg-props:not([hidden])');
  assert.deepEqual(await props(), {
    名称: 'song.flac', 类型: '文件', 大小: '2.0 KB', 压缩后: '800 B', 压缩率: '40%', 压缩方式: 'Deflate', CRC32: '0000ABCD',
    加密: '否', 修改时间: '2024-03-05 14:07', 时长: '04:05', 采样率: '48000 Hz', 码率: '900 kbps', 声道数: '2',
  });
  assert.equal((await lastOf(page, 'preview')).index, 1);
  await page.click('#qv-props-sha');
  await page.waitForSelector('#qv-props-sha-row:not([hidden])');
  assert.equal(await page.inputValue('#qv-props-sha-out'), 'ab'.repeat(32));
  assert.equal((await lastOf(page, 'hash')).index, 1);
  assert.equal(await page.textContent('#qv-props-sha'), '计算 SHA-256');
  await shoot(page, 'properties-light');
  await page.click('#qv-props-close');
  // A file added from disk: no packed size, ratio or SHA-256.
  await page.evaluate(() => window.qv._dropped(['/home/u/新文件.txt']));
  await page.click(row('新文件.txt'), { button: 'right' });
  await page.click('.qv-ctx .qv-mi:has(.qv-mi-label:text-is("属性"))');
  await page.waitForSelector('#qv-dlg-props:not([hidden])');
  const disk = await props();
  assert.deepEqual(Object.keys(disk), ['名称', '类型', '大小', '加密']);
  assert.equal(await page.isVisible('#qv-props-hash'), false);
  await context.close();
});

test('open and reveal: disk items by path, entries by index', async () => {
  // [row, command sent, its argument, status after]
  const { page, context } = await openPage({
    answers: { path_stats: { stats: [{ isDir: false, size: 5, mtime: 0 }] }, open_path: { opened: true }, reveal_path: { ok: true },
      open_external: { path: '/tmp/x' }, reveal: { path: '/tmp/x' } },
  });
  await openArchive(page, openReply('/d/o.zip', ['a.bin']));
  await page.evaluate(() => window.qv._dropped(['/home/u/disk.bin']));
  const cases = [
    ['a.bin', '在临时文件夹中显示', 'reveal', 'index', 0, '已在文件管理器中定位（临时目录）'],
    ['disk.bin', '在文件夹中显示', 'reveal_path', 'path', '/home/u/disk.bin', '已在文件管理器中定位'],
  ];
  for (const [name, label, cmd, key, value, status] of cases) {
    await page.click(row(name));
    await page.click('#qv-cmd-more');
    await page.click(`.qv-ctx .qv-mi:has(.qv-mi-label:text-is("${label}"))`);
    await waitForCmd(page, cmd);
    assert.equal((await lastOf(page, cmd))[key], value);
    await page.waitForFunction((t) => document.getElementById('qv-status-msg').textContent === t, status);
  }
  await page.dblclick(row('a.bin'));
  await waitForCmd(page, 'open_external');
  assert.equal((await lastOf(page, 'open_external')).index, 0);
  await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent === '已交给默认程序打开（临时目录）');
  await page.dblclick(row('disk.bin'));
  await waitForCmd(page, 'open_path');
  assert.equal((await lastOf(page, 'open_path')).path, '/home/u/disk.bin');
  await page.waitForSelector('.qv-toast.ok:has-text("已用默认程序打开")');
  await context.close();
});

test('file-name encoding: switched and refreshed, refused while changes are staged', async () => {
  const { page, context } = await openPage({});
  await openArchive(page, openReply('/d/gbk.zip', ['Σ╫.txt']));
  await page.evaluate((r) => { window.__answers.set_encoding = { encoding: 'gbk', entries: r.entries }; }, openReply('/d/gbk.zip', ['中文.txt']));
  await page.click('#qv-status-enc');
  const items = await page.$$eval('.qv-ctx .qv-mi', (m) => m.map((x) => [x.querySelector('.qv-mi-label').textContent, !!x.querySelector('.qv-mi-check')]));
  assert.deepEqual(items.map((i) => i[0]), ['自动检测', 'utf-8', 'gbk', 'big5', 'shift-jis', 'euc-kr', 'cp437']);
  assert.deepEqual(items.filter((i) => i[1]).map((i) => i[0]), ['自动检测']);
  const menuTop = await page.$eval('.qv-ctx', (m) => m.getBoundingClientRect().top);
  const buttonTop = await page.$eval('#qv-status-enc', (b) => b.getBoundingClientRect().top);
  assert.ok(menuTop >= 4 && menuTop <= Math.max(4, buttonTop - 260) + 1, `${menuTop} ${buttonTop}`);
  await page.click('.qv-ctx .qv-mi:has(.qv-mi-label:text-is("gbk"))');
  await waitForCmd(page, 'set_encoding');
  assert.equal((await lastOf(page, 'set_encoding')).encoding, 'gbk');
  await page.waitForSelector(row('中文.txt'));
  assert.equal(await page.textContent('#qv-status-msg'), '已切换当前压缩包文件名编码：gbk');
  assert.equal(await page.textContent('#qv-status-enc'), '文件名编码 gbk');
  // Staged changes: the button is disabled and the menu refuses.
  await page.click(row('中文.txt'));
  await page.keyboard.press('F2');
  await page.fill('#qv-rename-input', '改名.txt');
  await page.click('#qv-rename-ok');
  assert.equal(await page.isDisabled('#qv-status-enc'), true);
  await page.click('.qv-menu[data-menu="archive"]');
  await page.hover('.qv-ctx .qv-mi:has(.qv-mi-label:text-is("文件名编码…"))');
  await page.click('.qv-ctx .qv-mi:has(.qv-mi-label:text-is("big5"))');
  await page.waitForSelector('.qv-toast.err:has-text("请先保存（Ctrl+S）或放弃未保存的更改，再切换文件名编码")');
  assert.equal((await cmds(page)).filter((c) => c === 'set_encoding').length, 1);
  await context.close();
});

for (const scheme of ['light', 'dark']) {
  test(`screenshots: the pane, properties, conversion, comparison and repair (${scheme})`, async () => {
    const png = await import('./page_harness.mjs').then((m) => m.pngBase64(320, 200, [40, 90, 200], [250, 170, 40]));
    const { page, context, errors } = await openPage({
      answers: {
        thumbnail: { thumb: { mime: 'png', data: png } }, hash: { sha256: '3f'.repeat(32) },
        open_external: { path: '/tmp/x' },
        compare: { same: 12, countA: 15, countB: 14, onlyACount: 2, onlyBCount: 1, changedCount: 1, onlyA: ['文档/旧版.txt', '备注.md'], onlyB: ['图片/新图.png'],
          changed: [{ name: '说明.txt', sizeA: 2048, sizeB: 3300 }] },
      },
    }, { colorScheme: scheme });
    await openArchive(page, openReply('/home/u/文档/季度 报告.zip', ['图片/', '图片/封面.png', '图片/背景.jpg', '说明.txt', '合同.pdf', '音乐.mp3']));
    await page.evaluate(() => { window.__answers.pick_open = { path: '/home/u/下载/对照 包.zip' }; });
    await page.click('#qv-cmd-preview');
    await page.click(row('图片'));
    await page.keyboard.press('ArrowRight');
    const shots = [
      ['说明.txt', { kind: 'text', text: '季度报告说明\n\n本归档包含季度报告的全部材料。\n报告正文见 报告.docx，图片在 图片/ 目录。\n\n修订记录：\n- v1 初稿\n- v2 补充图表', encoding: 'UTF-8', truncated: false, isolated: true, meta: { name: '说明.txt' } }, 'pane-text'],
      ['封面.png', { kind: 'image', dataUrl: `data:image/png;base64,${png}`, isolated: true, meta: { name: '图片/封面.png' } }, 'pane-image'],
      ['说明.txt', { kind: 'pdf', isolated: true, meta: { name: '合同.pdf', pages: 8 } }, 'pane-card'],
    ];
    for (const [name, reply, shot] of shots) {
      await page.evaluate((r) => { window.__answers.preview = r; }, reply);
      await page.dblclick(row(name));
      await page.waitForFunction(() => !document.querySelector('.qv-pv-loading') && document.querySelector('.qv-pv-tools, .qv-pv-card'));
      if (shot === 'pane-text') await page.fill('.qv-pv-find', '报告');
      if (shot === 'pane-image') await page.waitForFunction(() => document.querySelector('#qv-pv-body img').complete);
      await shoot(page, `${shot}-${scheme}`);
    }
    await page.click(row('说明.txt'), { button: 'right' });
    await page.click('.qv-ctx .qv-mi:has(.qv-mi-label:text-is("属性"))');
    await page.click('#qv-props-sha');
    await page.waitForSelector('#qv-props-sha-row:not([hidden])');
    await shoot(page, `properties-${scheme}`);
    await page.click('#qv-props-close');
    await archiveMenu(page, '转换为其他格式…');
    await page.selectOption('#qv-cv-format', '7z');
    await shoot(page, `convert-${scheme}`);
    await page.keyboard.press('Escape');
    await archiveMenu(page, '与另一个压缩包对比…');
    await page.waitForSelector('#qv-dlg-message:not([hidden])');
    await shoot(page, `compare-${scheme}`);
    await page.click('#qv-message-ok');
    await page.evaluate(() => {
      window.__answers.pick_open = { path: '/home/u/下载/损坏.zip' };
      window.__answers.repair = { out: '/home/u/下载/损坏-repaired.zip', recovered: ['a.txt', 'b.txt', 'c.txt'], partial: ['大文件.iso'], skipped: [], notes: ['中央目录缺失，已按本地文件头重建'] };
    });
    await archiveMenu(page, '修复压缩包…');
    await page.waitForSelector('#qv-dlg-message:not([hidden])');
    await shoot(page, `repair-${scheme}`);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
