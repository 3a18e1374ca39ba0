// The browse view in chromium with the fake host: keys, mouse, drags, read-only archives, the drop
// routing, outside text that looks like markup and names that look like other names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, shutdown, openPage, sent, cmds, waitForCmd, lastOf, openReply, openArchive,
  rowTexts, selectedKeys, focusRowId, shootBoth, toastText,
} from './page_harness.mjs';

before(launch);
after(shutdown);

// Root rows: a (explicit folder), b (implied), d.txt, e.txt.
const NAMES = ['a/', 'a/x.txt', 'a/y.txt', 'b/c.txt', 'd.txt', 'e.txt'];
const id = (key) => 'qv-entry-' + key.replace(':', '-');
const status = (page) => page.textContent('#qv-status-msg');

async function press(page, keys) {
  for (const k of keys) {
    if (k.startsWith('type:')) {
      await page.fill('#qv-search', k.slice(5));
      await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent.includes('筛选中'));
      await page.focus('#qv-list');
    } else {
      await page.keyboard.press(k);
    }
  }
}

test('browse keys: focus and selection after each key', async () => {
  // [keys before, key, visible rows after, focus row key, selected keys]
  const ROOT = ['a', 'b', 'd.txt', 'e.txt'];
  const OPEN_A = ['a', 'x.txt', 'y.txt', 'b', 'd.txt', 'e.txt'];
  const cases = [
    [[], 'ArrowDown', ROOT, 'd:a', ['d:a']],
    [[], 'ArrowUp', ROOT, 'e:5', ['e:5']],
    [['ArrowDown', 'ArrowDown'], 'Shift+ArrowDown', ROOT, 'e:4', ['d:b', 'e:4']],
    [['ArrowDown', 'ArrowDown', 'ArrowDown'], 'Shift+ArrowUp', ROOT, 'd:b', ['d:b', 'e:4']],
    [[], 'End', ROOT, 'e:5', ['e:5']],
    [['End'], 'Home', ROOT, 'd:a', ['d:a']],
    [['End'], 'Shift+Home', ROOT, 'd:a', ['d:a', 'd:b', 'e:4', 'e:5']],
    [[], 'PageDown', ROOT, 'e:5', ['e:5']],
    [['End'], 'PageUp', ROOT, 'd:a', ['d:a']],
    [['ArrowDown'], 'ArrowRight', OPEN_A, 'd:a', ['d:a']],
    [['ArrowDown', 'ArrowRight'], 'ArrowRight', OPEN_A, 'e:1', ['e:1']],
    [['ArrowDown', 'ArrowRight', 'ArrowRight'], 'ArrowLeft', OPEN_A, 'd:a', ['d:a']],
    [['ArrowDown', 'ArrowRight'], 'ArrowLeft', ROOT, 'd:a', ['d:a']],
    [['ArrowDown'], 'ArrowLeft', ROOT, null, []],
    [['ArrowDown'], 'Enter', OPEN_A, 'd:a', ['d:a']],
    [['ArrowDown', 'Enter'], 'Enter', ROOT, 'd:a', ['d:a']],
    [['ArrowDown', 'ArrowRight', 'ArrowDown'], 'Backspace', OPEN_A, 'd:a', ['d:a']],
    [['ArrowDown', 'ArrowRight'], 'Backspace', ROOT, 'd:a', ['d:a']],
    [[], 'Control+A', ROOT, null, ['d:a', 'd:b', 'e:4', 'e:5']],
    [['ArrowDown'], 'Control+Shift+A', ROOT, 'd:a', ['d:b', 'e:4', 'e:5']],
    // While searching, Left and Right leave folders alone and Backspace clears the search.
    [['type:a'], 'ArrowDown', ['a', 'a/x.txt', 'a/y.txt'], 'e:0', ['e:0']],
    [['type:a', 'ArrowDown'], 'ArrowRight', ['a', 'a/x.txt', 'a/y.txt'], 'e:0', ['e:0']],
    [['type:a', 'ArrowDown'], 'ArrowLeft', ['a', 'a/x.txt', 'a/y.txt'], 'e:0', ['e:0']],
    [['type:a'], 'Backspace', ROOT, null, []],
  ];
  const { page, context, errors } = await openPage();
  for (const [before, key, rows, focus, selection] of cases) {
    await openArchive(page, openReply('/t/keys.zip', NAMES));
    await page.focus('#qv-list');
    await press(page, before);
    await page.keyboard.press(key);
    const what = [...before, key].join(' ');
    assert.deepEqual(await rowTexts(page), rows, what);
    assert.equal(await focusRowId(page), focus && id(focus), what);
    assert.deepEqual(await selectedKeys(page), selection.map(id), what);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('Delete asks, then stages the removal', async () => {
  const { page, context } = await openPage();
  await openArchive(page, openReply('/t/del.zip', NAMES));
  await page.focus('#qv-list');
  await press(page, ['ArrowDown', 'ArrowDown']);
  await page.keyboard.press('Delete');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.equal(await page.textContent('#qv-confirm-title'), '从压缩包中移除');
  assert.match(await page.textContent('#qv-confirm-body'), /^将移除选中的 1 项（文件夹会连同全部内容一起移除）。\n/);
  assert.equal(await page.textContent('#qv-confirm-ok'), '移除');
  await page.click('#qv-confirm-ok');
  assert.equal(await status(page), '已标记移除 1 项（保存后生效）');
  assert.deepEqual(await rowTexts(page), ['a', 'd.txt', 'e.txt']);
  assert.equal(await page.textContent('#qv-cmd-save'), '保存 (1)');
  assert.equal(await page.title(), '\u2068del.zip\u2069 ● - Quarvel');
  await context.close();
});

test('the selection follows its rows when an addition replaces an entry before them', async () => {
  const names = (page) => page.evaluate(() => [...document.querySelectorAll('#qv-list-body .qv-row.selected .qv-name')].map((n) => n.textContent));
  const STATS = { stats: [{ size: 5, isDir: false, mtime: 1700000000 }] };
  const { page, context, errors } = await openPage({ answers: { path_stats: STATS } });
  // e.txt selected, then a new d.txt replaces the archive's d.txt: e.txt stays selected, and
  // Delete removes e.txt, not the new file.
  await openArchive(page, openReply('/t/sel.zip', NAMES));
  await page.focus('#qv-list');
  await page.keyboard.press('End');
  assert.deepEqual(await names(page), ['e.txt']);
  await page.evaluate(() => window.qv._dropped(['/d/d.txt']));
  await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent.startsWith('已加入待打包清单'));
  assert.deepEqual(await names(page), ['e.txt']);
  await page.focus('#qv-list');
  await page.keyboard.press('Delete');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.match(await page.textContent('#qv-confirm-body'), /^将移除选中的 1 项。/);
  await page.click('#qv-confirm-ok');
  assert.deepEqual(await rowTexts(page), ['a', 'b', 'd.txt']);
  // The d.txt left is the added file (5 bytes), not the archive's.
  assert.equal(await page.textContent('#' + id('e:4') + ' .qv-name'), 'd.txt');
  assert.equal(await page.textContent('#' + id('e:4') + ' .qv-c-size'), '5 B');
  assert.deepEqual(errors, []);
  await context.close();
});

test('Delete counts only what it removes: a folder collapsed over a selected file is one item', async () => {
  const names = (page) => page.evaluate(() => [...document.querySelectorAll('#qv-list-body .qv-row.selected .qv-name')].map((n) => n.textContent));
  const { page, context, errors } = await openPage();
  await openArchive(page, openReply('/t/sel2.zip', NAMES));
  await page.focus('#qv-list');
  await press(page, ['ArrowDown', 'ArrowRight', 'Shift+ArrowDown']);
  assert.deepEqual(await names(page), ['a', 'x.txt']);
  await page.click('#' + id('d:a') + ' .qv-toggle');
  await page.focus('#qv-list');
  await page.keyboard.press('Delete');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.match(await page.textContent('#qv-confirm-body'), /^将移除选中的 1 项（文件夹会连同全部内容一起移除）。/);
  await page.click('#qv-confirm-ok');
  assert.equal(await status(page), '已标记移除 1 项（保存后生效）');
  assert.deepEqual(errors, []);
  await context.close();
});

test('F2 renames through the dialog, which refuses names the archive cannot hold', async () => {
  const { page, context } = await openPage();
  await openArchive(page, openReply('/t/ren.zip', NAMES));
  await page.focus('#qv-list');
  await page.keyboard.press('End');
  await page.keyboard.press('F2');
  await page.waitForSelector('#qv-dlg-rename:not([hidden])');
  assert.equal(await page.textContent('#qv-rename-old'), 'e.txt');
  for (const bad of ['a\\b', 'a/b', '.', '..']) {
    await page.fill('#qv-rename-input', bad);
    await page.press('#qv-rename-input', 'Enter');
    assert.equal(await page.textContent('#qv-rename-error'), '名称不能包含 \\ 或 /，也不能是 . 或 ..', bad);
    assert.equal(await page.isVisible('#qv-dlg-rename'), true, bad);
  }
  await page.fill('#qv-rename-input', 'D.TXT');
  await page.click('#qv-rename-ok');
  assert.equal(await page.textContent('#qv-rename-error'), '当前目录已存在同名条目');
  await page.fill('#qv-rename-input', 'f.txt');
  await page.click('#qv-rename-ok');
  assert.equal(await status(page), '已重命名为 f.txt（保存后生效）');
  assert.deepEqual(await rowTexts(page), ['a', 'b', 'd.txt', 'f.txt']);
  assert.deepEqual(await selectedKeys(page), [id('e:5')]);
  await context.close();
});

test('mouse selection with Ctrl and Shift', async () => {
  const { page, context } = await openPage();
  await openArchive(page, openReply('/t/m.zip', NAMES));
  const row = (key) => page.locator('#' + id(key));
  // Shift+click without a range anchor selects only that row.
  await row('e:4').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedKeys(page), [id('e:4')]);
  await row('d:a').click();
  await row('e:4').click({ modifiers: ['Control'] });
  assert.deepEqual(await selectedKeys(page), [id('d:a'), id('e:4')]);
  await row('e:5').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedKeys(page), [id('e:4'), id('e:5')]);
  await row('d:a').click({ modifiers: ['Control', 'Shift'] });
  assert.deepEqual(await selectedKeys(page), [id('d:a'), id('d:b'), id('e:4'), id('e:5')]);
  await row('d:b').click({ modifiers: ['Control'] });
  assert.deepEqual(await selectedKeys(page), [id('d:a'), id('e:4'), id('e:5')]);
  assert.equal(await focusRowId(page), id('d:b'));
  assert.equal(await page.textContent('#qv-status-sel'), '已选 2 个文件 + 1 个文件夹 · 15.6 KB');
  // A press on the empty list area clears the selection.
  await page.mouse.click(400, 480);
  assert.deepEqual(await selectedKeys(page), []);
  await context.close();
});

// The context-menu key as WebKitGTK delivers it: the key, then a menu event at a point the view
// makes up (the list's lower left corner), over whatever row lies there.
async function menuKey(page) {
  await page.evaluate(() => {
    const target = document.activeElement || document.body;
    const init = { key: 'ContextMenu', code: 'ContextMenu', bubbles: true, cancelable: true };
    target.dispatchEvent(new KeyboardEvent('keydown', init));
    target.dispatchEvent(new KeyboardEvent('keyup', init));
    const list = document.getElementById('qv-list').getBoundingClientRect();
    const x = list.left + 2;
    const y = list.top + document.getElementById('qv-list').clientHeight - 2;
    document.elementFromPoint(x, y).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: x, clientY: y }));
  });
}
const menuLabels = (page) => page.evaluate(() => [...document.querySelectorAll('.qv-ctx .qv-mi-label')].map((l) => l.textContent));
// Whether the open menu touches the band of the row.
const menuAtRow = (page, key) => page.evaluate((rowId) => {
  const r = document.getElementById(rowId).getBoundingClientRect();
  const m = document.querySelector('.qv-ctx').getBoundingClientRect();
  return m.top <= r.bottom + 4 && m.bottom >= r.top - 4;
}, id(key));

test('the context-menu key: the menu of the selection at its row, the selection kept', async () => {
  const many = NAMES.concat(Array.from({ length: 30 }, (_, k) => `f${String(k).padStart(2, '0')}.txt`));
  const { page, context, errors } = await openPage();
  await openArchive(page, openReply('/t/menu.zip', many));
  const row = (key) => page.locator('#' + id(key));
  // Nothing selected: the blank area's menu.
  await page.focus('#qv-list');
  await menuKey(page);
  assert.equal((await menuLabels(page))[0], '解压全部…');
  await page.keyboard.press('Escape');
  // Two rows selected, the focus row not among them: the first selected row's menu.
  await row('d:b').click();
  await row('e:4').click({ modifiers: ['Control'] });
  await row('e:5').click({ modifiers: ['Control'] });
  await row('d:b').click({ modifiers: ['Control'] });
  await menuKey(page);
  assert.deepEqual(await selectedKeys(page), [id('e:4'), id('e:5')]);
  assert.equal(await menuAtRow(page, 'e:4'), true);
  assert.ok((await menuLabels(page)).includes('解压选中 2 项到…'));
  await page.keyboard.press('Escape');
  // A selected file hidden by collapsing its folder: the folder opens, the menu stands at the file.
  await row('d:a').locator('.qv-toggle').click();
  await row('e:1').click();
  await row('d:a').locator('.qv-toggle').click();
  assert.deepEqual(await selectedKeys(page), []);
  await page.focus('#qv-list');
  await menuKey(page);
  assert.deepEqual(await selectedKeys(page), [id('e:1')]);
  assert.equal(await menuAtRow(page, 'e:1'), true);
  assert.equal((await menuLabels(page))[0], '预览');
  await page.keyboard.press('Escape');
  // A pointer's right-click on an unselected row selects it alone.
  await row('e:5').click({ button: 'right' });
  assert.deepEqual(await selectedKeys(page), [id('e:5')]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a range runs from the row last clicked in the order shown now; a hidden one is no anchor', async () => {
  const { page, context, errors } = await openPage();
  await openArchive(page, openReply('/t/range.zip', NAMES));
  const row = (key) => page.locator('#' + id(key));
  const toggle = () => row('d:a').locator('.qv-toggle').click();
  // Sorted by name descending after the click: b, a, e.txt, d.txt.
  await row('e:4').click();
  await page.click('#qv-colhead [data-sort="name"]');
  await row('e:5').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedKeys(page), [id('e:5'), id('e:4')]);
  await page.click('#qv-colhead [data-sort="name"]');
  // Clicked inside a, a collapsed and opened again: the range runs from x.txt.
  await toggle();
  await row('e:1').click();
  await toggle();
  await toggle();
  await row('e:4').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedKeys(page), [id('e:1'), id('e:2'), id('d:b'), id('e:4')]);
  // While a collapse hides the anchor, Shift+click selects the clicked row alone and anchors there.
  await row('e:1').click();
  await toggle();
  await row('e:5').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedKeys(page), [id('e:5')]);
  await row('d:b').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedKeys(page), [id('d:b'), id('e:4'), id('e:5')]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('F2 on a selected file hidden by a collapse renames it, refusing a name its folder holds', async () => {
  const { page, context, errors } = await openPage();
  await openArchive(page, openReply('/t/hid.zip', NAMES));
  const toggle = () => page.locator('#' + id('d:a') + ' .qv-toggle').click();
  await toggle();
  await page.locator('#' + id('e:1')).click();
  await toggle();
  assert.equal(await page.textContent('#qv-status-sel'), '已选 1 个文件 · 2.0 KB');
  await page.focus('#qv-list');
  await page.keyboard.press('F2');
  await page.waitForSelector('#qv-dlg-rename:not([hidden])');
  assert.equal(await page.textContent('#qv-rename-old'), 'a/x.txt');
  await page.fill('#qv-rename-input', 'Y.TXT');
  await page.click('#qv-rename-ok');
  assert.equal(await page.textContent('#qv-rename-error'), '当前目录已存在同名条目');
  await page.fill('#qv-rename-input', 'z.txt');
  await page.click('#qv-rename-ok');
  assert.equal(await status(page), '已重命名为 z.txt（保存后生效）');
  await toggle();
  assert.deepEqual(await rowTexts(page), ['a', 'y.txt', 'z.txt', 'b', 'd.txt', 'e.txt']);
  assert.deepEqual(await selectedKeys(page), [id('e:1')]);
  assert.deepEqual(errors, []);
  await context.close();
});

async function dragTo(page, from, to) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + 60, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + 70, a.y + a.height / 2 + 8);
  await page.mouse.move(b.x + 60, b.y + b.height / 2, { steps: 4 });
  await page.mouse.up();
}

test('dragging rows onto a folder row or the identity row moves them', async () => {
  const { page, context, errors } = await openPage();
  await openArchive(page, openReply('/t/mv.zip', NAMES));
  await dragTo(page, page.locator('#' + id('e:4')), page.locator('#' + id('d:b')));
  assert.equal(await status(page), '已移动 1 项（保存后生效）');
  assert.deepEqual(await rowTexts(page), ['a', 'b', 'c.txt', 'd.txt', 'e.txt']);
  assert.deepEqual(await selectedKeys(page), [id('e:4')]);
  await dragTo(page, page.locator('#' + id('e:4')), page.locator('#qv-identity'));
  assert.deepEqual(await rowTexts(page), ['a', 'b', 'c.txt', 'd.txt', 'e.txt']);
  assert.equal(await page.evaluate(() => document.querySelector('#qv-list-body .selected .qv-name').textContent), 'd.txt');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.qv-row')].filter((r) => r.style.paddingLeft).length), 0);
  // A folder cannot go into itself.
  await dragTo(page, page.locator('#' + id('d:a')), page.locator('#' + id('d:a')));
  await page.waitForSelector('.qv-toast.err');
  assert.equal(await page.textContent('.qv-toast.err .qv-toast-text'), '不能把文件夹移到它自己或它的子文件夹里');
  // Moved back where it came from: nothing left to save.
  assert.equal(await page.textContent('#qv-cmd-save'), '保存');
  assert.equal((await cmds(page)).includes('drag_out'), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a read-only RAR: the chip, no edit buttons, and rows drag out with archive indices', async () => {
  const { page, context } = await openPage({ answers: { drag_out: { dropped: true, count: 1 } } });
  await openArchive(page, openReply('/t/ro.rar', NAMES));
  assert.equal(await page.isVisible('#qv-status-ro'), true);
  assert.equal(await page.textContent('#qv-status-ro'), '只读');
  assert.equal(await page.getAttribute('#qv-status-ro', 'title'), '该格式只读，不能在包内添加、删除或修改条目');
  await page.locator('#' + id('e:5')).click();
  for (const hidden of ['#qv-cmd-delete', '#qv-cmd-rename', '#qv-cmd-mkdir', '#qv-cmd-save']) {
    assert.equal(await page.isVisible(hidden), false, hidden);
  }
  assert.equal(await page.isDisabled('#qv-cmd-add'), true);
  await page.keyboard.press('F2');
  await page.waitForSelector('.qv-toast.err');
  assert.equal(await page.textContent('.qv-toast.err .qv-toast-text'), '当前格式为只读，不能修改压缩包');
  await page.locator('#' + id('d:a')).click({ modifiers: ['Control'] });
  await dragTo(page, page.locator('#' + id('e:5')), page.locator('#' + id('d:b')));
  await waitForCmd(page, 'drag_out');
  assert.deepEqual((await lastOf(page, 'drag_out')).indices, [5, 0, 1, 2]);
  await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent === '已拖出 1 项到文件管理器');
  await context.close();

  // A volume set is read-only too, and says why.
  const vol = await openPage();
  await openArchive(vol.page, openReply('/t/v.zip.001', ['a.txt'], { format: 'zip', isVolume: true }));
  assert.equal(await vol.page.getAttribute('#qv-status-ro', 'title'), '分片压缩包暂不支持编辑保存（改动无法写回分片）');
  await vol.context.close();
});

test('files dropped from outside go where the drop routing says', async () => {
  const STATS = { stats: [{ size: 5, isDir: false, mtime: 1700000000 }, { size: 6, isDir: false, mtime: 0 }] };
  const cases = [
    // [setup, paths, drop point (css px) or null, expected new commands, check]
    ['home', ['/d/plain.txt'], null, ['path_stats'], async (page) => {
      await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent === '已加入待打包清单：1 项（保存后生效）');
      assert.deepEqual(await rowTexts(page), ['plain.txt']);
      assert.equal(await page.textContent('#qv-id-name'), '未命名.zip');
    }],
    ['home', ['/d/a.zip', '/d/b.7z', '/d/t.txt'], null, ['path_stats'], async (page) => {
      await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
      assert.equal(await page.textContent('#qv-confirm-title'), '检测到 2 个压缩包');
      assert.equal(await page.textContent('#qv-confirm-body'), '可以批量智能解压全部压缩包（同名文件自动重命名），也可以只打开第一个。\n其余普通文件已加入新压缩包');
      assert.equal(await page.textContent('#qv-confirm-alt'), '只打开第一个');
    }],
    ['home', ['/d/a.zip', '/d/t.txt'], '#qv-pack-card', ['path_stats'], async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('#qv-list-body .qv-row').length === 2);
      assert.deepEqual((await lastOf(page, 'path_stats')).paths, ['/d/a.zip', '/d/t.txt']);
      assert.deepEqual(await rowTexts(page), ['a.zip', 't.txt']);
    }],
    ['home', ['/d/only.zip'], null, ['open', 'recent_get'], async () => {}],
    ['browse', ['/d/new.txt'], '#' + id('d:b'), ['path_stats'], async (page) => {
      await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent.startsWith('已加入待打包清单'));
      assert.equal(await page.textContent('#qv-status-msg'), '已加入待打包清单：1 项 → 包内 b（保存后生效）');
      assert.deepEqual(await rowTexts(page), ['a', 'b', 'c.txt', 'new.txt', 'd.txt', 'e.txt']);
    }],
    ['browse', ['/d/new.txt'], '#' + id('e:4'), ['path_stats'], async (page) => {
      await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent.startsWith('已加入待打包清单'));
      assert.deepEqual(await rowTexts(page), ['a', 'b', 'd.txt', 'e.txt', 'new.txt']);
    }],
    ['browse', ['/d/new.txt'], null, ['path_stats'], async (page) => {
      await page.waitForFunction(() => document.getElementById('qv-status-msg').textContent.startsWith('已加入待打包清单'));
      assert.equal(await page.textContent('#qv-status-msg'), '已加入待打包清单：1 项 → 包根目录（保存后生效）');
    }],
    ['browse-rar', ['/d/new.txt'], null, [], async (page) => {
      await page.waitForSelector('.qv-toast.err');
      assert.equal(await page.textContent('.qv-toast.err .qv-toast-text'), '当前格式为只读，不能修改压缩包');
    }],
    ['busy', ['/d/new.txt'], null, [], async (page) => {
      await page.waitForSelector('.qv-toast.warn');
      assert.equal(await page.textContent('.qv-toast.warn .qv-toast-text'), '已有任务正在进行，请稍候');
    }],
  ];
  for (const ratio of [1, 2]) {
    for (const [setup, paths, at, expected, check] of cases) {
      const what = `${setup} ${paths.join(' ')} ${at} @${ratio}`;
      const { page, context, errors } = await openPage({ answers: { path_stats: STATS, open: setup === 'busy' ? '__hold' : openReply('/d/only.zip', []) } });
      await page.evaluate((r) => Object.defineProperty(window, 'devicePixelRatio', { get: () => r }), ratio);
      if (setup === 'browse' || setup === 'browse-rar') await openArchive(page, openReply(setup === 'browse' ? '/t/d.zip' : '/t/d.rar', NAMES));
      if (setup === 'busy') {
        // The second drop comes once the first one's opening is under way.
        await page.evaluate(() => window.qv._dropped(['/t/slow.zip']));
        await waitForCmd(page, 'open');
      }
      const before = (await sent(page)).length;
      let point = [];
      if (at) {
        const box = await page.locator(at).boundingBox();
        point = [(box.x + box.width / 2) * ratio, (box.y + box.height / 2) * ratio];
      }
      await page.evaluate(([p, xy]) => window.qv._dropped(p, ...xy), [paths, point]);
      await check(page);
      if (expected.length) await waitForCmd(page, expected.at(-1));
      assert.deepEqual((await cmds(page)).slice(before).filter((c) => c !== 'close'), expected, what);
      assert.deepEqual(errors, [], what);
      await context.close();
    }
  }
});

test('outside text that looks like markup stays text everywhere', async () => {
  const IMG = '<img src=x onerror="window.__pwned=1">';
  const SVG = 'a/<svg onload=window.__pwned=2>/b';
  const archive = `/t/${IMG}.zip`;
  const { page, context, errors } = await openPage({
    answers: {
      recent_get: { recent: [`/r/${IMG}/${IMG}.zip`] },
      clipboard_files: { paths: [] },
    },
  });
  await page.waitForSelector('.qv-recent-item');
  assert.equal(await page.textContent('.qv-recent-name'), `${IMG}.zip`);
  assert.equal(await page.textContent('.qv-recent-dir'), `/r/${IMG}`);
  // An error message with markup, in the message dialog.
  await page.evaluate(([p, m]) => { window.__answers.open = { __error: { code: 1, message: m } }; window.qv._dropped([p]); }, [archive, IMG]);
  await page.waitForSelector('#qv-dlg-message:not([hidden])');
  assert.equal(await page.textContent('#qv-message-sub'), `${IMG}.zip`);
  assert.equal(await page.textContent('#qv-message-body'), IMG);
  await page.click('#qv-message-ok');
  // Entry names with markup: rows, identity row, title, search, dialogs, menus, toasts.
  await openArchive(page, openReply(archive, [IMG, SVG, `${SVG}2`]));
  assert.equal(await page.title(), `\u2068${IMG}.zip\u2069 - Quarvel`);
  assert.equal(await page.textContent('#qv-id-name'), `${IMG}.zip`);
  await page.focus('#qv-list');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowRight');
  const texts = await rowTexts(page);
  assert.ok(texts.includes(IMG) && texts.includes('<svg onload=window.__pwned=2>'), texts.join('|'));
  await page.fill('#qv-search', 'b');
  await page.waitForFunction(() => document.querySelectorAll('#qv-list-body mark').length === 2);
  assert.deepEqual(await rowTexts(page), [SVG, `${SVG}2`]);
  await page.focus('#qv-list');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('F2');
  await page.waitForSelector('#qv-dlg-rename:not([hidden])');
  assert.equal(await page.textContent('#qv-rename-old'), SVG);
  await page.fill('#qv-rename-input', IMG);
  await page.click('#qv-rename-ok');
  await page.waitForSelector('.qv-toast.ok');
  assert.equal(await page.textContent('.qv-toast.ok .qv-toast-text'), `已重命名为 ${IMG}（保存后生效）`);
  await page.mouse.click(300, 220, { button: 'right' });
  const menu = await page.evaluate(() => [...document.querySelectorAll('.qv-ctx .qv-mi-label')].map((l) => l.textContent));
  assert.ok(menu.includes(`解压到「${IMG}」文件夹`), menu.join('|'));
  await page.keyboard.press('Escape');
  await page.keyboard.press('Delete');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  await page.click('#qv-confirm-ok');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#qv-root img:not(.qv-tb-logo):not(.qv-hero-logo), #qv-root svg:not(.qv-icon):not(.qv-sprite)').length), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

// Names with control and direction characters show them written out wherever the page shows a
// name, so that none looks like another: [name, as shown]. The names go to the native side as
// they are.
const LOOKALIKES = [
  ['report\u202Egpj.exe', 'report\\u202Egpj.exe'],  // drawn as it is, it reads "reportexe.jpg"
  ['reportexe.jpg', 'reportexe.jpg'],
  ['new\nline.txt', 'new\\u000Aline.txt'],
  ['new line.txt', 'new line.txt'],
  ['bell\u0007\u0085.txt', 'bell\\u0007\\u0085.txt'],
  ['\u2066isolate\u2069.txt', '\\u2066isolate\\u2069.txt'],
  ['mark\u200F\u061C\u007F.txt', 'mark\\u200F\\u061C\\u007F.txt'],
  ['spelt\\u202Egpj.exe', 'spelt\\\\u202Egpj.exe'],
];

test('names with control and direction characters show them written out: list, question, messages, properties', async () => {
  const names = LOOKALIKES.map(([name]) => name);
  const shown = LOOKALIKES.map(([, text]) => text);
  const crc = '归档已损坏: 条目 new\nline.txt CRC 校验失败';
  const { page, context, errors } = await openPage({
    answers: {
      test: { failed: names }, smart_dest: { path: '/t/names' }, extract_conflicts: { count: names.length, samples: names },
      extract: { __error: { code: 1, message: crc } },
    },
  });
  await openArchive(page, openReply('/t/names.zip', names));
  assert.deepEqual((await rowTexts(page)).sort(), [...shown].sort());
  // A search marks its matches in the name as shown.
  await page.fill('#qv-search', 'gpj');
  await page.waitForFunction(() => document.querySelectorAll('#qv-list-body mark').length === 2);
  assert.deepEqual((await rowTexts(page)).sort(), [shown[0], shown[7]].sort());
  await page.fill('#qv-search', '');
  await page.waitForFunction(() => document.querySelectorAll('#qv-list-body .qv-row').length === 8);

  // The question before extracting over files of the same names.
  await page.focus('#qv-list');
  await page.keyboard.press('Control+E');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.equal(await page.textContent('#qv-confirm-body'), `发现 8 个同名条目：${shown.join('、')}。自动重命名会保留现有文件。`);
  await page.click('#qv-confirm-alt');
  // The native side's message quoting a name.
  await page.waitForSelector('.qv-toast.err');
  assert.equal(await toastText(page, 'err'), '归档已损坏: 条目 new\\u000Aline.txt CRC 校验失败');
  assert.equal(await page.textContent('#qv-status-msg'), '归档已损坏: 条目 new\\u000Aline.txt CRC 校验失败');
  assert.equal((await lastOf(page, 'extract')).indices.length, 0);

  // The test's list of failed entries, one per line.
  await page.click('#qv-cmd-test');
  await page.waitForSelector('#qv-dlg-message:not([hidden])');
  assert.equal(await page.textContent('#qv-message-body'), shown.join('\n'));
  await page.click('#qv-message-ok');

  // The properties panel.
  await page.locator('#qv-list-body .qv-row', { has: page.locator('.qv-name', { hasText: shown[0] }) }).click({ button: 'right' });
  await page.locator('.qv-ctx .qv-mi', { hasText: /^属性$/ }).click();
  await page.waitForSelector('#qv-dlg-props:not([hidden])');
  const rows = await page.$$eval('#qv-props-table dt, #qv-props-table dd', (cells) => cells.map((c) => c.textContent));
  assert.deepEqual(rows.slice(0, 2), ['名称', shown[0]]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('"属性" for a folder row with an entry; Help → "关于 Quarvel" opens about', async () => {
  const { page, context, errors } = await openPage({ answers: { settings_get: {} } });
  await openArchive(page, openReply('/t/a.zip', NAMES));
  const rowMenu = async (name) => {
    await page.locator('#qv-list-body .qv-row', { has: page.locator('.qv-name', { hasText: new RegExp(`^${name}$`) }) }).click({ button: 'right' });
    await page.waitForSelector('.qv-ctx');
    return page.locator('.qv-ctx .qv-mi', { hasText: /^属性$/ });
  };
  // b is implied by b/c.txt alone: no entry, nothing to show.
  assert.equal(await (await rowMenu('b')).isDisabled(), true);
  await page.keyboard.press('Escape');
  const props = await rowMenu('a');
  assert.equal(await props.isDisabled(), false);
  await props.click();
  await page.waitForSelector('#qv-dlg-props:not([hidden])');
  const rows = await page.$$eval('#qv-props-table dt, #qv-props-table dd', (cells) => cells.map((c) => c.textContent));
  assert.deepEqual(rows.slice(0, 4), ['名称', 'a', '类型', '文件夹']);
  assert.equal(await page.isVisible('#qv-props-hash'), false);
  await shootBoth(page, 'folder-properties');
  await page.keyboard.press('Escape');

  await page.click('.qv-menu[data-menu="help"]');
  await page.locator('.qv-ctx .qv-mi', { hasText: '关于 Quarvel' }).click();
  await page.waitForFunction(() => document.getElementById('qv-view-settings').classList.contains('active'));
  const shown = await page.$$eval('.qv-set-section', (s) => s.filter((x) => !x.hidden).map((x) => x.dataset.section));
  assert.deepEqual(shown, ['about']);
  await shootBoth(page, 'help-about');
  assert.deepEqual(errors, []);
  await context.close();
});
