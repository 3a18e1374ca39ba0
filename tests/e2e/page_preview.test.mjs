// The preview pane and the list thumbnails in chromium with the fake host: following the selection,
// out-of-order answers, find, zoom, the edit of a text entry, disk items, the stored width, the
// password sequence, thumbnails two at a time, and outside data that must stay text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, shutdown, openPage, sent, waitForCmd, lastOf, openReply, utf8Sized, sized, openArchive, heldOf, replyHeld, pngBase64, shoot, shootBoth,
} from './page_harness.mjs';

before(launch);
after(shutdown);

const PNG = (w, h) => `data:image/png;base64,${pngBase64(w, h)}`;
const row = (name) => `#qv-list-body .qv-row:has(.qv-name:text-is("${name}"))`;
const paneText = (page) => page.evaluate(() => document.getElementById('qv-pv-body').innerText.trim());
const textReply = (name, text, extra = {}) => ({
  kind: 'text', text, encoding: 'UTF-8', truncated: false, isolated: true, meta: { name }, ...extra,
});

async function openPane(page) {
  await page.click('#qv-cmd-preview');
  await page.waitForSelector('#qv-pane:not([hidden])');
}

test('quick selection moves preview only where the selection rested; only the newest answer shows', async () => {
  const names = Array.from({ length: 10 }, (_, k) => `p${k}.png`);
  // The clock is the page's from the start: the pane's own refresh on opening runs on it too, and
  // comes due when the clock is paused, before the first key.
  const { page, context, errors } = await openPage({ answers: { preview: '__hold', thumbnail: '__hold' }, clock: true });
  await openArchive(page, openReply('/t/moves.zip', names));
  await openPane(page);
  await page.waitForFunction(() => document.getElementById('qv-pv-body').textContent.includes('选中一个文件即可在此预览'));
  await page.clock.pauseAt(Date.now() + 60000);
  assert.deepEqual(await heldOf(page, 'preview'), []);
  await page.focus('#qv-list');
  const rests = new Set([2, 6, 9]);
  for (let k = 0; k < 10; k++) {
    await page.keyboard.press('ArrowDown');
    await page.clock.runFor(rests.has(k) ? 150 : 60);
  }
  const held = await heldOf(page, 'preview');
  assert.deepEqual(held.map((m) => m.index), [2, 6, 9]);
  assert.ok(held.every((m) => m.password === null));
  const answer = (k) => ({ kind: 'image', dataUrl: PNG(6, 4), isolated: true, meta: { name: `p${k}.png` } });
  for (const k of [6, 9, 2]) {
    await replyHeld(page, held.find((m) => m.index === k).id, answer(k));
    await page.clock.runFor(5);
    if (k === 6) assert.equal(await page.textContent('#qv-pv-name'), '预览');
  }
  assert.equal(await page.textContent('#qv-pv-name'), 'p9.png');
  assert.equal(await page.textContent('#qv-pv-folder'), '根/');
  assert.equal(await page.textContent('#qv-status-msg'), '预览 p9.png');
  assert.match(await page.getAttribute('#qv-pv-body img', 'src'), /^data:image\/png;base64,/);
  assert.deepEqual(errors, []);
  await context.close();
});

// The matches the find box marks (highlighted ranges, or <mark> elements where the browser has no
// highlights), and the position of the current one.
const marked = (page) => page.evaluate(() => {
  const all = window.CSS && CSS.highlights && CSS.highlights.get('qv-find');
  if (window.CSS && CSS.highlights) {
    const ranges = all ? [...all] : [];
    const cur = CSS.highlights.get('qv-find-cur');
    const at = cur ? [...cur][0] : null;
    return { texts: ranges.map((r) => r.toString()), cur: at ? ranges.findIndex((r) => r.startOffset === at.startOffset) : -1 };
  }
  const marks = [...document.querySelectorAll('.qv-pv-text mark')];
  return { texts: marks.map((x) => x.textContent), cur: marks.findIndex((x) => x.classList.contains('cur')) };
});
const countIs = (page, text) => page.waitForFunction((t) => document.querySelector('.qv-pv-count').textContent === t, text);

test('find marks every match regardless of case, counts them, and Enter cycles', async () => {
  const text = 'Alpha beta ALPHA alpha\n<b>alPha</b> & gamma';
  const { page, context } = await openPage({ answers: { preview: textReply('docs/说明.txt', text), thumbnail: {} } });
  await openArchive(page, openReply('/t/find.zip', ['docs/', 'docs/说明.txt']));
  await openPane(page);
  await page.click(row('docs'));
  await page.keyboard.press('ArrowRight');
  await page.click(row('说明.txt'));
  await page.waitForSelector('.qv-pv-find');
  assert.equal(await page.textContent('#qv-pv-folder'), 'docs/');
  assert.equal(await page.textContent('.qv-pv-note'), '隔离子进程读取，不落盘');
  await page.fill('.qv-pv-find', 'alpha');
  await countIs(page, '4 处');
  assert.deepEqual((await marked(page)).texts, ['Alpha', 'ALPHA', 'alpha', 'alPha']);
  assert.equal(await page.textContent('.qv-pv-text'), text);
  const seen = [];
  for (let k = 0; k < 5; k++) {
    await page.press('.qv-pv-find', 'Enter');
    seen.push((await marked(page)).cur);
  }
  assert.deepEqual(seen, [0, 1, 2, 3, 0]);
  await page.fill('.qv-pv-find', 'zz');
  await countIs(page, '0 处');
  await page.fill('.qv-pv-find', 'gamma');
  await countIs(page, '1 处');
  await shoot(page, 'preview-text-find-light');
  await page.press('.qv-pv-find', 'Escape');
  assert.equal(await page.inputValue('.qv-pv-find'), '');
  assert.deepEqual((await marked(page)).texts, []);
  assert.equal(await page.isVisible('#qv-pane'), true);
  await context.close();
});

test('find waits for a pause in typing and marks a long text without rebuilding it', async () => {
  const line = (k) => `${String(k).padStart(6, '0')} some words of a log line\n`;
  const text = Array.from({ length: 30000 }, (_, k) => line(k)).join('');
  for (const scheme of ['light', 'dark']) {
    const { page, context, errors } = await openPage({ answers: { preview: textReply('big.log', text), thumbnail: {} } }, { colorScheme: scheme });
    await openArchive(page, openReply('/t/log.zip', ['big.log']));
    await openPane(page);
    await page.click(row('big.log'));
    await page.waitForSelector('.qv-pv-find');
    await page.evaluate(() => { window.__textNode = document.querySelector('.qv-pv-text').firstChild; });
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    await page.focus('.qv-pv-find');
    await page.keyboard.type('words');
    // Nothing is marked while the typing goes on.
    assert.equal(await page.textContent('.qv-pv-count'), '0 处');
    await page.clock.runFor(300);
    await countIs(page, '30000 处');
    assert.equal((await marked(page)).texts.length, 2000);
    await page.keyboard.press('Enter');
    assert.equal((await marked(page)).cur, 0);
    // The text is still the one node it was.
    assert.equal(await page.evaluate(() => document.querySelector('.qv-pv-text').firstChild === window.__textNode &&
      document.querySelector('.qv-pv-text').childNodes.length === 1), true);
    await shoot(page, `preview-text-find-long-${scheme}`);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('the edit button: offered only for whole, cleanly decoded entries of an editable archive', async () => {
  // [archive, reply extras, offered]
  const cases = [
    ['/t/e.zip', {}, true],
    ['/t/e.zip', { truncated: true }, false],
    ['/t/e.zip', { text: 'bad \uFFFD byte' }, false],
    ['/t/e.7z', {}, true],
    ['/t/e.rar', {}, false],
  ];
  const { page, context } = await openPage({ answers: { thumbnail: {} } });
  for (const [k, [archive, extra, offered]] of cases.entries()) {
    const text = `${extra.text || 'hello'} #${k}`;
    await page.evaluate((r) => { window.__answers.preview = r; }, textReply('a.txt', text, { ...extra, text }));
    await openArchive(page, utf8Sized(openReply(archive, ['a.txt']), () => text));
    if (!(await page.isVisible('#qv-pane'))) await openPane(page);
    await page.click(row('a.txt'));
    await page.waitForFunction((t) => document.querySelector('.qv-pv-text') && document.querySelector('.qv-pv-text').textContent === t, text);
    assert.equal(await page.isVisible('.qv-pv-edit'), offered, `${archive} ${JSON.stringify(extra)}`);
    if (extra.truncated) assert.equal(await page.textContent('.qv-pv-note'), '内容已截断，仅可查看');
  }
  // A file added from disk is previewed from disk, without the edit button.
  await page.evaluate(() => {
    window.__answers.path_stats = { stats: [{ isDir: false, size: 5, mtime: 0 }] };
    window.__answers.preview_file = { kind: 'text', text: 'from disk', encoding: 'UTF-8', truncated: false, isolated: false, meta: { name: 'new.txt' } };
  });
  await openArchive(page, openReply('/t/e.zip', ['a.txt']));
  await page.evaluate(() => window.qv._dropped(['/d/new.txt']));
  await page.click(row('new.txt'));
  await waitForCmd(page, 'preview_file');
  await page.waitForSelector('.qv-pv-text:text-is("from disk")');
  assert.deepEqual(await lastOf(page, 'preview_file').then((m) => m.path), '/d/new.txt');
  assert.equal(await page.isVisible('.qv-pv-edit'), false);
  assert.equal(await page.textContent('.qv-pv-note'), '进程内读取（该格式使用系统解压器）');
  await context.close();
});

test('the stored pane width applies from 240 px on, and the pane state survives a restart', async () => {
  for (const [stored, width] of [['200', 380], ['500', 500], ['abc', 380]]) {
    const { page, context } = await openPage({});
    await page.evaluate((w) => localStorage.setItem('qv_pv_w', w), stored);
    await openArchive(page, openReply('/t/w.zip', ['a.txt']));
    await openPane(page);
    assert.equal(await page.evaluate(() => Math.round(document.getElementById('qv-pane').getBoundingClientRect().width)), width, stored);
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_pv_open')), '1');
    await page.reload();
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === 'ui_ready'));
    await openArchive(page, openReply('/t/w.zip', ['a.txt']));
    assert.equal(await page.isVisible('#qv-pane'), true);
    assert.match(await page.getAttribute('#qv-cmd-preview', 'class'), /\bon\b/);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#qv-pane'), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_pv_open')), '0');
    await context.close();
  }
});

test('a password-protected entry asks; cancelling says so', async () => {
  const { page, context } = await openPage({
    answers: { preview: { __error: { code: 2, message: '需要密码' } }, pw_get: { password: null }, thumbnail: {} },
  });
  await openArchive(page, openReply('/t/locked.zip', ['secret.txt']));
  await openPane(page);
  await page.click(row('secret.txt'));
  await page.waitForSelector('#qv-dlg-password:not([hidden])');
  assert.equal((await lastOf(page, 'pw_get')).path, '/t/locked.zip');
  await page.click('#qv-pw-cancel');
  await page.waitForFunction(() => document.getElementById('qv-pv-body').textContent.includes('已取消预览（该条目需要密码）'));
  assert.equal(await page.textContent('#qv-status-msg'), '已取消预览');
  // A typed password is sent with the next try.
  await page.evaluate(() => {
    window.__handlers.preview = (m) => (m.password === 'pw' ? { kind: 'text', text: 'ok', encoding: 'UTF-8', meta: { name: 'secret.txt' } }
      : { __error: { code: 2, message: '需要密码' } });
  });
  await page.dblclick(row('secret.txt'));
  await page.waitForSelector('#qv-dlg-password:not([hidden])');
  await page.fill('#qv-pw-input', 'pw');
  await page.click('#qv-pw-ok');
  await page.waitForSelector('.qv-pv-text:text-is("ok")');
  assert.equal((await lastOf(page, 'preview')).password, 'pw');
  await context.close();
});

test('zoom buttons mark fit, smaller and larger', async () => {
  const { page, context } = await openPage({
    answers: { preview: { kind: 'image', dataUrl: PNG(400, 200), isolated: true, meta: { name: 'pics/wide.png' } }, thumbnail: {} },
  });
  await openArchive(page, openReply('/t/img.zip', ['wide.png']));
  await openPane(page);
  await page.click(row('wide.png'));
  await page.waitForFunction(() => { const i = document.querySelector('#qv-pv-body img'); return i && i.complete && i.style.width; });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const marks = () => page.$$eval('.qv-pv-tools .qv-btn.on', (b) => b.map((x) => x.textContent));
  const width = () => page.$eval('#qv-pv-body img', (i) => parseInt(i.style.width, 10));
  assert.deepEqual(await marks(), ['适应窗口']);
  const fit = await width();
  assert.ok(fit > 100 && fit < 400, String(fit));
  await shoot(page, 'preview-image-light');
  await page.click('.qv-pv-tools button:text-is("放大")');
  assert.deepEqual(await marks(), ['放大']);
  assert.equal(await width(), Math.round(fit * 1.25));
  await page.click('.qv-pv-tools button:text-is("缩小")');
  assert.deepEqual(await marks(), []);
  await page.click('.qv-pv-tools button:text-is("缩小")');
  assert.deepEqual(await marks(), ['缩小']);
  await page.click('.qv-pv-tools button:text-is("适应窗口")');
  assert.deepEqual(await marks(), ['适应窗口']);
  assert.equal(await width(), fit);
  await context.close();
});

test('cards, folders and hints', async () => {
  // [names, row to click, reply, text the pane shows]
  const cases = [
    [['合同.pdf'], '合同.pdf', null, '不支持预览此格式，双击可用默认程序打开'],
    [['d/', 'd/x.txt'], 'd', null, '文件夹无预览\n双击可展开或收起'],
  ];
  const { page, context } = await openPage({ answers: { thumbnail: {}, open_external: { path: '/tmp/x' } } });
  for (const [names, click, , shown] of cases) {
    await openArchive(page, openReply('/t/c.zip', names));
    if (!(await page.isVisible('#qv-pane'))) await openPane(page);
    await page.click(row(click));
    await page.waitForFunction((t) => document.querySelector('.qv-pv-hint p') && document.querySelector('.qv-pv-hint p').textContent === t, shown);
    assert.equal(await page.isDisabled('#qv-pv-open'), true);
  }
  await openArchive(page, openReply('/t/c.zip', ['a.txt', 'z.txt']));
  await page.focus('#qv-list');
  await page.keyboard.press('Control+A');
  await page.waitForFunction(() => document.querySelector('.qv-pv-hint p').textContent === '已选 2 项');
  // Cards come from preview answers (a double click previews the inline kinds only, so call it).
  const cards = [
    [{ kind: 'pdf', meta: { name: 'a.txt', pages: 12 } }, 'PDF 文档', '12 页 · 如需完整预览，可用默认程序打开'],
    [{ kind: 'audio', meta: { name: 'a.txt', duration: 185, sampleRate: 44100, bitrate: null } }, '音频文件', '时长 03:05 · 44100 Hz'],
    [{ kind: 'meta', note: '这是可执行文件', meta: { name: 'a.txt' } }, '暂不支持直接预览', '这是可执行文件'],
    [{ kind: 'other', meta: { name: 'a.txt' } }, '暂不支持直接预览', '不支持预览此格式，双击可用默认程序打开'],
  ];
  for (const [reply, title, line] of cards) {
    await page.evaluate((r) => { window.__answers.preview = r; }, reply);
    await page.click(row('a.txt'));
    await page.dblclick(row('a.txt'));
    await page.waitForFunction(([t, l]) => {
      const c = document.querySelector('.qv-pv-card');
      return c && c.querySelector('strong').textContent === t && c.querySelector('p').textContent === l;
    }, [title, line]);
    if (title === 'PDF 文档') await shoot(page, 'preview-card-light');
    assert.equal(await page.isDisabled('#qv-pv-open'), false);
  }
  await page.click('.qv-pv-card button');
  await waitForCmd(page, 'open_external');
  assert.equal((await lastOf(page, 'open_external')).index, 0);
  await context.close();
});

test('wheel over the pane steps through file rows, skipping folders, one step per rest', async () => {
  const { page, context } = await openPage({ answers: { thumbnail: {}, preview: { kind: 'meta', meta: { name: 'x' } } }, clock: true });
  const selected = () => page.$$eval('#qv-list-body .qv-row.selected .qv-name', (r) => r.map((x) => x.textContent));
  const wheel = async (delta, rest) => { await page.mouse.wheel(0, delta); await page.clock.runFor(rest); };
  // Rows in tree order: the folder b, then a.txt and c.txt.
  await openArchive(page, openReply('/t/wheel.zip', ['a.txt', 'b/', 'b/in.txt', 'c.txt']));
  await openPane(page);
  await page.clock.pauseAt(Date.now() + 60000);
  await page.hover('#qv-pv-body');
  // [wheel delta, rows selected after]: down from nothing starts at the first file; no wrap.
  const steps = [[100, ['a.txt']], [100, ['c.txt']], [100, ['c.txt']], [-100, ['a.txt']], [-100, ['a.txt']]];
  for (const [delta, want] of steps) {
    await wheel(delta, 200);
    assert.deepEqual(await selected(), want, String(delta));
  }
  await wheel(100, 50);
  await wheel(100, 200);
  assert.deepEqual(await selected(), ['c.txt']);
  // Up from no selection starts at the last file.
  await page.clock.resume();
  await openArchive(page, openReply('/t/wheel.zip', ['a.txt', 'b/', 'b/in.txt', 'c.txt']));
  await page.hover('#qv-pv-body');
  await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => document.querySelectorAll('#qv-list-body .qv-row.selected').length === 1);
  assert.deepEqual(await selected(), ['c.txt']);
  await context.close();
});

test('wheel over a fitted image steps to the next file; over a zoomed one it scrolls the image', async () => {
  const { page, context, errors } = await openPage({ answers: { thumbnail: {} } });
  await page.evaluate((url) => {
    window.__handlers.preview = (m) => ({ kind: 'image', dataUrl: url, isolated: true, meta: { name: ['a.png', 'b.png', 'c.png'][m.index] } });
  }, PNG(40, 30));
  const selected = () => page.$$eval('#qv-list-body .qv-row.selected .qv-name', (r) => r.map((x) => x.textContent));
  await openArchive(page, openReply('/t/img.zip', ['a.png', 'b.png', 'c.png']));
  await openPane(page);
  await page.click(row('a.png'));
  await page.waitForFunction(() => document.getElementById('qv-pv-name').textContent === 'a.png' && document.querySelector('.qv-pv-stage img'));
  await page.hover('.qv-pv-stage img');
  await page.mouse.wheel(0, 100);
  await page.waitForFunction(() => document.getElementById('qv-pv-name').textContent === 'b.png');
  assert.deepEqual(await selected(), ['b.png']);
  await shootBoth(page, 'preview-image-wheel');
  // Zoomed far beyond the stage, the image scrolls and the selection stays.
  for (let k = 0; k < 12; k++) await page.click('.qv-zoom-in');
  await page.waitForFunction(() => { const s = document.querySelector('.qv-pv-stage'); return s.scrollHeight > s.clientHeight + 1; });
  await page.hover('.qv-pv-stage');
  await page.mouse.wheel(0, 100);
  await page.waitForFunction(() => document.querySelector('.qv-pv-stage').scrollTop > 0);
  assert.deepEqual(await selected(), ['b.png']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the pane\'s encoding choice reads the text again in the chosen code page, for that entry only', async () => {
  for (const scheme of ['light', 'dark']) {
    const { page, context, errors } = await openPage({ answers: { thumbnail: {} } }, { colorScheme: scheme });
    await page.evaluate(() => {
      window.__handlers.preview = (m) => m.encoding === 'gbk'
        ? { kind: 'text', text: '新建文本文档', encoding: 'GBK / GB2312', truncated: false, isolated: true, meta: { name: 'a.txt' } }
        : { kind: 'text', text: 'ﾐﾂｽｨﾎﾄｱｾﾎﾄｵｵ', encoding: 'Shift-JIS', truncated: false, isolated: true, meta: { name: ['a.txt', 'b.txt'][m.index] } };
    });
    await openArchive(page, openReply('/t/enc.zip', ['a.txt', 'b.txt']));
    await openPane(page);
    await page.click(row('a.txt'));
    await page.waitForFunction(() => document.querySelector('.qv-pv-text') && document.querySelector('.qv-pv-text').textContent === 'ﾐﾂｽｨﾎﾄｱｾﾎﾄｵｵ');
    assert.equal(await page.$eval('.qv-pv-enc-choice option:checked', (o) => o.textContent), '自动检测（Shift-JIS）');
    await page.selectOption('.qv-pv-enc-choice', 'gbk');
    await page.waitForFunction(() => document.querySelector('.qv-pv-text') && document.querySelector('.qv-pv-text').textContent === '新建文本文档');
    assert.equal((await lastOf(page, 'preview')).encoding, 'gbk');
    assert.equal(await page.inputValue('.qv-pv-enc-choice'), 'gbk');
    await shoot(page, `preview-text-encoding-${scheme}`);
    // Another entry is detected again.
    await page.click(row('b.txt'));
    await page.waitForFunction(() => document.getElementById('qv-pv-name').textContent === 'b.txt' && document.querySelector('.qv-pv-text'));
    assert.equal('encoding' in (await lastOf(page, 'preview')), false);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('saving an edited entry sends index, text and encoding and keeps staged changes', async () => {
  const names = ['a.txt', 'b.txt', 'c.txt'];
  const { page, context, errors } = await openPage({ answers: { thumbnail: {} } });
  await page.evaluate((n) => {
    window.__handlers.preview = (m) => ({ kind: 'text', text: '原文 ' + m.index, encoding: 'GBK / GB2312', truncated: false, isolated: true, meta: { name: n[m.index] } });
  }, names);
  // In GBK each of 原文 takes two bytes.
  await openArchive(page, sized(openReply('/t/edit.zip', names), () => 6));
  await openPane(page);
  // Stage a rename of c.txt to d.txt.
  await page.click(row('c.txt'));
  await page.keyboard.press('F2');
  await page.fill('#qv-rename-input', 'd.txt');
  await page.click('#qv-rename-ok');
  await page.click(row('a.txt'));
  // The pane still shows c.txt until a.txt's preview arrives: edit only once it has.
  await page.waitForFunction(() => document.body.innerText.includes('原文 0'));
  await page.waitForSelector('.qv-pv-edit');
  await page.click('.qv-pv-edit');
  assert.equal(await page.evaluate(() => window.qv !== undefined), true);
  await page.fill('textarea.qv-pv-area', '新的内容\n第二行');
  await shoot(page, 'preview-edit-light');
  // While editing, closing the window asks first.
  await page.evaluate(() => { window.qv.requestClose(); });
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  // First the staged rename, then the edit.
  await page.click('#qv-confirm-alt');
  await page.waitForFunction(() => document.getElementById('qv-confirm-body').textContent === '关闭窗口会放弃当前未保存的编辑。');
  await page.click('#qv-confirm-cancel');
  // The rewritten archive lists c.txt first.
  const rewritten = openReply('/t/edit.zip', ['c.txt', 'a.txt', 'b.txt']);
  await page.evaluate((r) => { window.__answers.save_entry = { path: r.path, entries: r.entries }; }, rewritten);
  await page.focus('textarea.qv-pv-area');
  await page.keyboard.press('Control+S');
  await waitForCmd(page, 'save_entry');
  const msg = await lastOf(page, 'save_entry');
  assert.deepEqual({ index: msg.index, text: msg.text, encoding: msg.encoding }, { index: 0, text: '新的内容\n第二行', encoding: 'GBK / GB2312' });
  await page.waitForSelector('.qv-toast.ok:has-text("已保存并重写归档")');
  assert.equal(await page.textContent('#qv-status-msg'), '已保存：/t/edit.zip');
  assert.equal(await page.textContent('#qv-cmd-save span'), '保存 (1)');
  const rows = await page.$$eval('#qv-list-body .qv-name', (r) => r.map((x) => x.textContent).sort());
  assert.deepEqual(rows, ['a.txt', 'b.txt', 'd.txt']);
  // The renamed item now stands for index 0 of the rewritten archive.
  await page.click(row('d.txt'));
  await page.waitForFunction(() => window.__sent.filter((m) => m.cmd === 'preview').at(-1).index === 0);
  assert.equal(await page.evaluate(() => window.__sent.some((m) => m.cmd === 'quit')), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('thumbnails: two in flight at most, 400 per archive, fetched again after reopening', async () => {
  const names = Array.from({ length: 1000 }, (_, k) => `img${String(k).padStart(4, '0')}.png`);
  const { page, context, errors } = await openPage({});
  await page.evaluate((png) => {
    window.__maxInFlight = 0;
    window.__handlers.thumbnail = (msg) => {
      const sentBefore = window.__sent.filter((m) => m.cmd === 'thumbnail' && m.id < msg.id).map((m) => m.id);
      const open = sentBefore.filter((id) => !window.__delivered.includes(id)).length + 1;
      window.__maxInFlight = Math.max(window.__maxInFlight, open);
      return msg.index % 7 === 3 ? { __error: { code: 1, message: '无缩略图' } } : { thumb: { mime: 'png', data: png } };
    };
    window.__delays.thumbnail = 3;
  }, pngBase64(8, 8));
  await openArchive(page, openReply('/t/many.zip', names));
  await page.waitForFunction(() => document.querySelectorAll('#qv-list-body .qv-thumb img').length > 5);
  await shoot(page, 'thumbnails-light');
  for (let top = 700; top <= 1000 * 28; top += 700) {
    // Counted before the scroll, in the same turn: the rows it brings in may ask at once.
    const before = await page.evaluate((t) => {
      const n = window.__sent.filter((m) => m.cmd === 'thumbnail').length;
      document.getElementById('qv-list').scrollTop = t;
      return n;
    }, top);
    await page.waitForFunction((b) => {
      const n = window.__sent.filter((m) => m.cmd === 'thumbnail').length;
      const done = window.__sent.filter((m) => m.cmd === 'thumbnail').every((m) => window.__delivered.includes(m.id));
      return done && (n > b || n >= 400);
    }, before);
  }
  const asked = (await sent(page)).filter((m) => m.cmd === 'thumbnail').map((m) => m.index);
  assert.equal(asked.length, 400);
  assert.equal(new Set(asked).size, 400);
  assert.equal(await page.evaluate(() => window.__maxInFlight), 2);
  // A failed thumbnail keeps the icon; a good one covers it.
  await page.evaluate(() => { document.getElementById('qv-list').scrollTop = 0; });
  await page.waitForFunction(() => document.querySelector('#qv-list-body .qv-thumb[data-thumb="0"] img'));
  assert.equal(await page.$$eval('#qv-list-body .qv-thumb[data-thumb="3"] img', (i) => i.length), 0);
  await openArchive(page, openReply('/t/many.zip', names));
  await page.waitForFunction(() => window.__sent.filter((m) => m.cmd === 'thumbnail' && m.index === 0).length === 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test('outside data in previews stays text, and only raster images reach an image source', async () => {
  const IMG = '<img src=x onerror="window.__pwned=1">';
  const { page, context, errors } = await openPage({});
  await openArchive(page, openReply('/t/inject.zip', ['a.txt', 'b.png']));
  await openPane(page);
  const show = async (reply, name = 'a.txt') => {
    await page.evaluate((r) => { window.__answers.preview = r; }, reply);
    await page.keyboard.press('Escape');
    await page.click('#qv-cmd-preview');
    await page.click(row(name));
    await page.dblclick(row(name));
    await page.waitForFunction(() => !document.querySelector('.qv-pv-loading'));
  };
  await show({ kind: 'text', text: IMG + '\n' + IMG, encoding: 'UTF-8', meta: { name: `d/${IMG}` } });
  assert.equal(await page.textContent('.qv-pv-text'), IMG + '\n' + IMG);
  assert.equal(await page.textContent('#qv-pv-name'), IMG);
  await page.fill('.qv-pv-find', 'img');
  await countIs(page, '2 处');
  assert.equal(await page.textContent('.qv-pv-text'), IMG + '\n' + IMG);
  await show({ kind: 'meta', note: IMG, meta: { name: IMG } });
  assert.equal(await page.textContent('.qv-pv-card p'), IMG);
  // Image data that is not a raster image.
  const bad = [
    { dataUrl: 'javascript:window.__pwned=3' },
    { dataUrl: 'data:text/html,<script>window.__pwned=4</script>' },
    { dataUrl: 'data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9IndpbmRvdy5fX3B3bmVkPTUiLz4=' },
    { dataUrl: 'data:image/png;base64,AAAA" onerror="window.__pwned=6' },
    { mime: 'svg+xml', data: 'PHN2Zy8+' },
    { mime: 'png;base64,x" y', data: 'AAAA' },
  ];
  for (const b of bad) {
    await show({ kind: 'image', meta: { name: 'b.png' }, ...b }, 'b.png');
    assert.equal(await page.textContent('.qv-pv-hint p'), '预览失败：不支持的图片数据', JSON.stringify(b));
    assert.equal(await page.$$eval('#qv-pane img', (i) => i.length), 0);
  }
  await show({ kind: 'image', meta: { name: 'b.png' }, mime: 'png', data: pngBase64(3, 3) }, 'b.png');
  assert.equal(await page.$$eval('#qv-pane img', (i) => i.length), 1);
  // Thumbnails whose type is not a raster image keep the icon.
  await page.evaluate(() => { window.__answers.thumbnail = { thumb: { mime: 'svg+xml', data: 'PHN2Zy8+' } }; });
  await openArchive(page, openReply('/t/inject2.zip', ['c.png']));
  await waitForCmd(page, 'thumbnail', 1);
  await page.waitForFunction(() => window.__sent.filter((m) => m.cmd === 'thumbnail').every((m) => window.__delivered.includes(m.id)));
  assert.equal(await page.$$eval('#qv-list-body img', (i) => i.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

// ---- an edit bound to its archive and entry ------------------------------------------------------

const EDIT_NAMES = ['a.txt', 'b.txt', 'c.txt'];

// b.txt of /t/edit.zip in the pane's editor with a changed text; save_entry and apply_ops answer
// the same listing.
async function editB() {
  const listing = utf8Sized(openReply('/t/edit.zip', EDIT_NAMES), (name, k) => '原文 ' + k);
  const { page, context, errors } = await openPage({
    answers: { thumbnail: {}, close: { closed: true }, save_entry: { path: listing.path, entries: listing.entries },
      apply_ops: { path: listing.path, entries: listing.entries.slice(1) } },
  });
  await page.evaluate((n) => {
    window.__handlers.preview = (m) => ({ kind: 'text', text: '原文 ' + m.index, encoding: 'UTF-8', truncated: false, isolated: true, meta: { name: n[m.index] } });
  }, EDIT_NAMES);
  await openArchive(page, listing);
  await openPane(page);
  await page.click(row('b.txt'));
  await page.waitForFunction(() => document.body.innerText.includes('原文 1'));
  await page.click('.qv-pv-edit');
  await page.fill('textarea.qv-pv-area', '改过的');
  return { page, context, errors };
}

const editQuestion = async (page) => {
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  return page.textContent('#qv-confirm-body');
};
const commandsAfterOpen = async (page) => {
  const all = (await sent(page)).map((m) => m.cmd).filter((c) => ['save_entry', 'apply_ops', 'close', 'open'].includes(c));
  return all.slice(all.indexOf('open') + 1);
};

test('a pane edit is asked about before its archive changes; saved into its own entry first', async () => {
  const question = '「b.txt」的编辑尚未写入压缩包，继续操作将丢失它。';
  const cases = [
    // [what changes the archive, answer, commands sent after opening, still editing]
    ['close', '#qv-confirm-ok', ['save_entry', 'close'], false],
    ['close', '#qv-confirm-cancel', [], true],
    ['open another', '#qv-confirm-alt', ['open'], false],
    ['save staged', '#qv-confirm-ok', ['save_entry', 'apply_ops'], false],
  ];
  for (const [action, answer, want, editing] of cases) {
    const { page, context, errors } = await editB();
    if (action === 'close') {
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press('Control+W');
    } else if (action === 'open another') {
      await page.evaluate((r) => {
        window.__answers.open = r;
        window.__answers.pick_open = { path: r.path };
      }, openReply('/t/other.zip', ['x.txt']));
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press('Control+O');
    } else {
      // A staged delete of a.txt renumbers b.txt when it is saved.
      await page.click(row('a.txt'));
      await page.keyboard.press('Delete');
      await page.click('#qv-confirm-ok');
      await page.focus('#qv-list');
      await page.keyboard.press('Control+S');
    }
    assert.equal(await editQuestion(page), question, `${action} ${answer}`);
    if (action === 'open another') await shootBoth(page, 'preview-edit-question');
    await page.click(answer);
    if (want.length) await waitForCmd(page, want.at(-1), want.at(-1) === 'open' ? 2 : 1);
    else await page.waitForSelector('#qv-dlg-confirm', { state: 'hidden' });
    assert.deepEqual(await commandsAfterOpen(page), want, `${action} ${answer}`);
    const saved = await lastOf(page, 'save_entry');
    if (saved) assert.deepEqual([saved.index, saved.text, saved.path, saved.name], [1, '改过的', '/t/edit.zip', 'b.txt']);
    assert.equal(await page.isVisible('textarea.qv-pv-area'), editing, `${action} ${answer}`);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('a pane edit whose entry is gone is refused, its text kept', async () => {
  const { page, context, errors } = await editB();
  // The names read in another encoding: b.txt is no longer there.
  await page.evaluate((r) => { window.__answers.set_encoding = { entries: r.entries }; }, openReply('/t/edit.zip', ['a.txt', 'β.txt', 'c.txt']));
  await page.click('#qv-status-enc');
  await page.locator('.qv-ctx .qv-mi', { hasText: /^gbk$/ }).click();
  await page.waitForSelector(row('β.txt'));
  await page.click('.qv-pv-editbuttons .primary');
  await page.waitForSelector('.qv-toast.err:has-text("「b.txt」已不在当前压缩包中，编辑未保存")');
  assert.equal(await lastOf(page, 'save_entry'), undefined);
  assert.equal(await page.inputValue('textarea.qv-pv-area'), '改过的');
  assert.deepEqual(errors, []);
  await context.close();
});
