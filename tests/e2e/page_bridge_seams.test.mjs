// The page on the real bridge (tests/e2e/real_bridge.mjs) where a document meets the engine: a
// password the format cannot keep, a pane edit while the archive is rewritten, the line ends of
// an edited entry and comment, edits of a folder and a file of one name, of moves out of a
// deleted folder and of an archive another program changed, and the integrity test of an
// encrypted ZIP. Archives are made by zip and python's
// zipfile at test time and read back by unzip and zipfile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, shutdown, openRealPage, answered, sentOf, drop, settled } from './real_bridge.mjs';
import { workDir, removeWorkDirs, makeZip, openWithCtrlO, pythonZips } from './bridge_steps.mjs';
import { useScheme, shootBoth, closeToasts } from './page_harness.mjs';

before(launch);
after(async () => {
  await shutdown();
  removeWorkDirs();
});

const unzipText = (archive, name) => execFileSync('unzip', ['-p', archive, name]).toString();
const unzipNames = (archive) => execFileSync('unzip', ['-Z1', archive]).toString().trim().split('\n').sort();
const row = (name) => `#qv-list-body .qv-row:has(.qv-name:text-is("${name}"))`;

test('a password with a tar format is refused in the new-archive dialog; nothing is written', async () => {
  const work = workDir();
  writeFileSync(join(work, 'secret.txt'), 'not for everyone');
  const out = join(work, 'out');
  mkdirSync(out);
  const { page, errors, close } = await openRealPage();
  try {
    await page.keyboard.press('Control+N');
    await page.waitForFunction(() => document.getElementById('qv-view-browse').classList.contains('active'));
    await drop(page, [join(work, 'secret.txt')]);
    await page.waitForSelector(row('secret.txt'));
    await page.waitForSelector('.qv-toast.ok .qv-toast-text:text-is("已加入待打包清单（保存后生效）")');
    await closeToasts(page);
    await page.focus('#qv-list');
    await page.keyboard.press('Control+S');
    await page.waitForSelector('#qv-dlg-new:not([hidden])');
    await page.selectOption('#qv-new-format', 'tar.gz');
    await page.fill('#qv-new-out', join(out, 'secret.tar.gz'));
    await page.click('#qv-new-more summary');
    await page.fill('#qv-new-pw', 'pw');
    await page.fill('#qv-new-pw2', 'pw');
    await page.click('#qv-new-save');
    await page.waitForSelector('#qv-new-error:not([hidden])');
    assert.equal(await page.textContent('#qv-new-error'), 'TAR+GZ 不支持加密，密码仅对 ZIP / 7Z 生效');
    assert.deepEqual(readdirSync(out), []);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a pane edit is saved into its own entry before staged changes renumber the archive', async () => {
  const work = workDir();
  const archive = makeZip(work, 'edit', { 'a.txt': 'alpha\n', 'b.txt': 'bravo\n', 'c.txt': 'charlie\n' });
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    await page.click('#qv-cmd-preview');
    await page.click(row('b.txt'));
    await page.waitForSelector('.qv-pv-edit');
    await page.click('.qv-pv-edit');
    await page.fill('textarea.qv-pv-area', 'bravo, edited\n');
    // Stage the removal of a.txt: saving it moves b.txt to index 0 and c.txt to index 1.
    await page.click(row('a.txt'));
    await page.keyboard.press('Delete');
    await page.click('#qv-confirm-ok');
    await page.focus('#qv-list');
    await page.keyboard.press('Control+S');
    await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
    assert.equal(await page.textContent('#qv-confirm-body'), '「b.txt」的编辑尚未写入压缩包，继续操作将丢失它。');
    await page.click('#qv-confirm-ok');
    await answered(bridge, 'apply_ops');
    await settled(bridge);
    assert.deepEqual(sentOf(bridge, 'save_entry').map((m) => m.name), ['b.txt']);
    assert.deepEqual(unzipNames(archive), ['b.txt', 'c.txt']);
    assert.equal(unzipText(archive, 'b.txt'), 'bravo, edited\n');
    assert.equal(unzipText(archive, 'c.txt'), 'charlie\n');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// ---- line ends the user did not touch --------------------------------------------------------

// Entries and comment as stored, byte for byte (latin-1 keeps each byte as one character).
const storedBytes = (archive) => JSON.parse(execFileSync('python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps({'comment': z.comment.decode('latin-1'), **{i.filename: z.read(i).decode('latin-1') for i in z.infolist()}}))
`, archive]).toString());

const LINE_END_TEXTS = {
  'crlf.txt': 'line one\r\nline two\r\nline three\r\n',
  'cr.txt': 'old mac\rline\r',
  'mixed.txt': 'dos\r\nunix\nmac\rdos again\r\n',
};
const COMMENT = 'Release notes\r\nline two\r\n';

test('an entry edited at its end and the comment keep the line ends the user did not touch', async () => {
  const archive = join(workDir(), 'ends.zip');
  execFileSync('python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name, text in json.loads(sys.argv[2]).items():
        z.writestr(name, text.encode('latin-1'))
    z.comment = sys.argv[3].encode('latin-1')
`, archive, JSON.stringify(LINE_END_TEXTS), COMMENT]);
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    await page.click('#qv-cmd-preview');
    const want = { comment: COMMENT, ...LINE_END_TEXTS };
    for (const [k, name] of Object.keys(LINE_END_TEXTS).entries()) {
      await page.click(row(name));
      await page.waitForFunction((n) => document.getElementById('qv-pv-name').textContent === n &&
        document.querySelector('.qv-pv-edit'), name);
      await page.click('.qv-pv-edit');
      await page.focus('textarea.qv-pv-area');
      await page.keyboard.press('Control+End');
      await page.keyboard.type('X');
      await page.keyboard.press('Control+S');
      await answered(bridge, 'save_entry', k + 1);
      await page.waitForSelector('.qv-pv-edit');
      want[name] += 'X';
      assert.deepEqual(storedBytes(archive), want, name);
    }
    await closeToasts(page);
    // The comment: shown and staged unchanged, nothing is staged; an edit at its end is saved.
    const openComment = async () => {
      await page.click('.qv-menu[data-menu="archive"]');
      await page.locator('.qv-ctx .qv-mi', { hasText: '压缩包注释…' }).click();
      await page.waitForSelector('#qv-comment-text:not([disabled])');
    };
    await openComment();
    await page.click('#qv-comment-save');
    assert.equal(await page.textContent('#qv-cmd-save span'), '保存');
    await openComment();
    await page.focus('#qv-comment-text');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('three');
    await page.click('#qv-comment-save');
    await page.click('#qv-cmd-save');
    await answered(bridge, 'apply_ops');
    want.comment += 'three';
    assert.deepEqual(storedBytes(archive), want);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// Python's zipfile writes a second entry under a name already stored (as appending tools do):
// a.txt twice and two records of folder d.
const zipEntries = (archive) => JSON.parse(execFileSync('python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps([[i.filename, z.read(i).decode()] for i in z.infolist()]))
`, archive]).toString());

function makeTwiceZip(work) {
  const archive = join(work, 'twice.zip');
  execFileSync('python3', ['-W', 'ignore', '-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('a.txt', 'first')
    z.writestr('b.txt', 'bravo')
    z.writestr('a.txt', 'second')
    z.writestr('d/', '')
    z.writestr('d/', '')
`, archive]);
  return archive;
}
// Rows by archive index (positions equal indices right after an open) and folder rows by path.
const entryRow = (i) => `#qv-entry-e-${i}`;
const folderRow = (path) => `#qv-entry-d-${path}`;
// An error notification reading `text` (its names are elements of their own inside it).
const errorToast = (page, text) => page.waitForFunction((t) =>
  [...document.querySelectorAll('.qv-toast.err .qv-toast-text')].some((el) => el.textContent === t), text);

// Opens the preview of the second a.txt and writes an edit of it into the archive at once.
async function editSecond(page) {
  await page.click('#qv-cmd-preview');
  await page.click(entryRow(2));
  await page.waitForFunction(() => {
    const text = document.querySelector('#qv-pv-body .qv-pv-text');
    return text && document.querySelector('.qv-pv-edit') && text.textContent === 'second';
  });
  await page.click('.qv-pv-edit');
  await page.fill('textarea.qv-pv-area', 'second, edited');
  await page.click('.qv-pv-editbuttons .primary');
  await page.waitForSelector('.qv-toast.ok');
}

// Selects the row, presses Delete and returns the first line of the question.
async function askRemoval(page, sel) {
  await page.click(sel);
  await page.keyboard.press('Delete');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  return (await page.textContent('#qv-confirm-body')).split('\n')[0];
}

async function removeRow(page, sel, body) {
  assert.equal(await askRemoval(page, sel), body);
  await page.click('#qv-confirm-ok');
}

// A drag inside the list: past the 5 px threshold, then released over the target row.
async function dragRow(page, from, to) {
  const a = await page.locator(from).boundingBox();
  const b = await page.locator(to).boundingBox();
  await page.mouse.move(a.x + 60, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + 70, a.y + a.height / 2 + 10, { steps: 3 });
  await page.mouse.move(b.x + 60, b.y + b.height / 2, { steps: 5 });
  await page.mouse.up();
}

// Each step on one of two same-named entries reaches that entry and no other; a folder takes
// both of its records.
const FIRST = ['a.txt', 'first'];
const SECOND = ['a.txt', 'second'];
const B = ['b.txt', 'bravo'];
const D = ['d/', ''];
const SAME_NAMES = [
  { name: 'a delete of the second a.txt removes that one',
    steps: (page) => removeRow(page, entryRow(2), '将移除选中的 1 项。'),
    ops: [{ op: 'delete', indices: [2] }], after: [FIRST, B, D, D] },
  { name: 'a pane edit of the second a.txt, then a delete of the first, keeps the edit',
    steps: async (page) => { await editSecond(page); await removeRow(page, entryRow(0), '将移除选中的 1 项。'); },
    ops: [{ op: 'delete', indices: [0] }], after: [B, ['a.txt', 'second, edited'], D, D] },
  { name: 'a move of the second a.txt into d moves that one',
    steps: (page) => dragRow(page, entryRow(2), folderRow('d')),
    ops: [{ op: 'rename', index: 2, path: 'd/a.txt' }], after: [FIRST, B, ['d/a.txt', 'second'], D, D] },
  { name: 'a delete of folder d removes both of its records',
    steps: (page) => removeRow(page, folderRow('d'), '将移除选中的 1 项（文件夹会连同全部内容一起移除）。'),
    ops: [{ op: 'delete', indices: [3, 4] }], after: [FIRST, B, SECOND] },
];
for (const row of SAME_NAMES) {
  test(`two entries named a.txt: ${row.name}`, async () => {
    const archive = makeTwiceZip(workDir());
    const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
    try {
      await openWithCtrlO(page);
      await row.steps(page);
      await page.focus('#qv-list');
      await page.keyboard.press('Control+S');
      // Saved, or (the fault) refused before anything was staged.
      const outcome = await page.waitForFunction(() => {
        if (/^已保存/.test(document.getElementById('qv-status-msg').textContent)) return 'saved';
        const err = document.querySelector('.qv-toast.err .qv-toast-text');
        return err ? err.textContent : false;
      }).then((h) => h.jsonValue());
      assert.equal(outcome, 'saved');
      await settled(bridge);
      assert.deepEqual(sentOf(bridge, 'apply_ops').map((m) => m.ops), [row.ops]);
      assert.deepEqual(zipEntries(archive), row.after);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}

test('a pane edit of the second of two entries with one name is saved into that entry', async () => {
  const archive = makeTwiceZip(workDir());
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    await page.click('#qv-cmd-preview');
    const rows = page.locator(row('a.txt'));
    assert.equal(await rows.count(), 2);
    let shown = '';
    for (let k = 0; k < 2 && shown !== 'second'; k++) {
      await rows.nth(k).click();
      shown = await page.waitForFunction((was) => {
        const text = document.querySelector('#qv-pv-body .qv-pv-text');
        const now = text && document.querySelector('.qv-pv-edit') ? text.textContent : '';
        return now && now !== was ? now : false;
      }, shown).then((h) => h.jsonValue());
    }
    assert.equal(shown, 'second');
    await page.click('.qv-pv-edit');
    await page.fill('textarea.qv-pv-area', 'second, edited');
    await page.click('.qv-pv-editbuttons .primary');
    await page.waitForSelector('.qv-toast.ok');
    await settled(bridge);
    assert.deepEqual(zipEntries(archive), [FIRST, B, ['a.txt', 'second, edited'], D, D]);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// ---- edits act on what the user chose ---------------------------------------------------------

const byText = (a, b) => (a.join('\t') < b.join('\t') ? -1 : 1);
// [name, text] of every member, sorted: what a peer finds in the saved archive.
const sortedEntries = (archive) => zipEntries(archive).sort(byText);

// A file row (not the folder row of the same name) by its shown name.
const fileRow = (name) => `#qv-list-body .qv-row[id^="qv-entry-e-"]:has(.qv-name:text-is("${name}"))`;

// Drops disk files on the archive's root row, as the window hands a drop over: with its point.
async function dropAtRoot(page, bridge, paths) {
  const box = await page.locator('#qv-identity').boundingBox();
  await page.evaluate(([p, x, y]) => {
    const ratio = window.devicePixelRatio || 1;
    window.qv._dropped(p, x * ratio, y * ratio);
  }, [paths, box.x + box.width / 2, box.y + box.height / 2]);
  await settled(bridge);
}

// Folders and files of one name (a, b, c, e, x, and folder y without a file), a file moved out of
// a folder that is then deleted (d), and a disk file whose name holds a '\' (k\f). A disk folder a
// dropped where file a stays is refused.
const SAME_NAMES_BEFORE = [
  ['a/', ''], ['a/in.txt', 'in a'], ['a', 'file a'],
  ['b/', ''], ['b/in.txt', 'in b'], ['b', 'file b'],
  ['c/', ''], ['c/in.txt', 'in c'], ['c', 'file c'],
  ['e/', ''], ['e/in.txt', 'in e'], ['e', 'file e'],
  ['x/', ''], ['x/in.txt', 'in x'], ['x', 'file x'],
  ['y/', ''], ['y/in.txt', 'in y'],
  ['t/', ''],
  ['d/', ''], ['d/f', 'eff'], ['d/g', 'gee'],
  ['k/', ''], ['k/f', 'old k'],
];
const SAME_NAMES_AFTER = [
  ['a', 'file a'],
  ['b/', ''], ['b/in.txt', 'in b'],
  ['c2/', ''], ['c2/in.txt', 'in c'], ['c', 'file c'],
  ['t/e/', ''], ['t/e/in.txt', 'in e'], ['e', 'file e'],
  ['x/', ''], ['x/in.txt', 'in x'], ['x', 'new x'],
  ['y/', ''], ['y/in.txt', 'in y'],
  ['t/', ''],
  ['f', 'eff'],
  ['k/', ''], ['k/f', 'new k'],
].sort(byText);

// One page for both flows: each step of the first acts on the item the user chose and no other,
// checked in the saved archive and in an extraction; then another program rewrites an archive
// after it was opened, so a staged delete and a pane edit name entries by the positions of the old
// listing: the save is refused, shown, and writes nothing; opened again, the delete removes what
// the user chose.
test('edits reach the item the user chose: one name for a folder and a file, moves out of a deleted folder, an archive changed on disk', async () => {
  const work = workDir();
  mkdirSync(join(work, 'disk'));
  writeFileSync(join(work, 'disk', 'x'), 'new x');
  writeFileSync(join(work, 'disk', 'y'), 'new y');
  writeFileSync(join(work, 'disk', 'k\\f'), 'new k');
  mkdirSync(join(work, 'disk', 'a'));
  writeFileSync(join(work, 'disk', 'a', 'in.txt'), 'a folder from disk');
  const names = join(work, 'names.zip');
  const doc = join(work, 'doc.zip');
  const pane = join(work, 'pane.zip');
  const ABC = [['a.txt', 'alpha'], ['b.txt', 'bravo'], ['c.txt', 'charlie']];
  pythonZips([[names, SAME_NAMES_BEFORE], [doc, ABC], [pane, ABC]]);
  const { page, errors, bridge, close } = await openRealPage({
    answers: { pick_open: [{ path: names }, { path: doc }, { path: doc }, { path: pane }] },
  });
  try {
    await openWithCtrlO(page);
    await removeRow(page, folderRow('a'), '将移除选中的 1 项（文件夹会连同全部内容一起移除）。');
    await removeRow(page, fileRow('b'), '将移除选中的 1 项。');
    await page.click(folderRow('c'));
    await page.keyboard.press('F2');
    await page.fill('#qv-rename-input', 'c2');
    await page.keyboard.press('Enter');
    await dragRow(page, folderRow('e'), folderRow('t'));
    await dropAtRoot(page, bridge, [join(work, 'disk', 'x')]);
    await dropAtRoot(page, bridge, [join(work, 'disk', 'y')]);
    await errorToast(page, '包内已存在同名条目：y');
    // A folder dropped where file a stays would take its place: refused, nothing staged.
    await dropAtRoot(page, bridge, [join(work, 'disk', 'a')]);
    await errorToast(page, '包内已存在同名条目：a');
    await closeToasts(page);
    await page.click(`${folderRow('d')} .qv-toggle`);
    await dragRow(page, fileRow('f'), '#qv-identity');
    await removeRow(page, folderRow('d'), '将移除选中的 1 项（文件夹会连同全部内容一起移除）。');
    await dropAtRoot(page, bridge, [join(work, 'disk', 'k\\f')]);
    await page.focus('#qv-list');
    await page.keyboard.press('Control+S');
    const [saved] = await answered(bridge, 'apply_ops');
    assert.equal(saved.ok, true, saved.message);
    // The toast goes by itself after a few seconds: seen before the archive is read with a peer.
    await page.waitForSelector('.qv-toast.ok .qv-toast-text:text-matches("^已保存（")');
    assert.deepEqual(sortedEntries(names), SAME_NAMES_AFTER);
    await closeToasts(page);

    // Folder x extracted alone: its content, not file x.
    const dest = join(work, 'out');
    await page.click(folderRow('x'));
    await page.click('#qv-cmd-extract');
    await page.waitForSelector('#qv-dlg-extract:not([hidden])');
    assert.match(await page.textContent('#qv-ex-summary'), /^将解压 1 个文件/);
    await page.fill('#qv-ex-dest', dest);
    await page.check('input[name="qv-ex-policy"][value="rename"]');
    await page.click('#qv-ex-start');
    const [extracted] = await answered(bridge, 'extract');
    assert.equal(extracted.ok, true, extracted.message);
    assert.deepEqual(readdirSync(dest, { recursive: true }).sort(), ['x', join('x', 'in.txt')]);

    // doc.zip rewritten by another program after the delete of b.txt was staged.
    // The refusal names the archive and does not call the change a wrong argument.
    const REFUSED = `${doc}: 压缩包已被其他程序修改，请重新打开后再保存`;
    await page.keyboard.press('Control+O');
    await answered(bridge, 'open', 2);
    await settled(bridge);
    await removeRow(page, entryRow(1), '将移除选中的 1 项。');
    pythonZips([[doc, [['a.txt', 'alpha'], ['c.txt', 'charlie'], ['b.txt', 'bravo'], ['report.txt', 'new']]]]);
    const changed = readFileSync(doc);
    await page.focus('#qv-list');
    await page.keyboard.press('Control+S');
    const [, refused] = await answered(bridge, 'apply_ops', 2);
    assert.equal(refused.message, REFUSED);
    await page.waitForSelector(`.qv-toast.err .qv-toast-text:has-text("${REFUSED}")`);
    assert.deepEqual(readFileSync(doc), changed);
    // Opened again (the staged delete given up), the delete of b.txt removes b.txt.
    await page.keyboard.press('Control+O');
    await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
    await page.click('#qv-confirm-alt');
    await answered(bridge, 'open', 3);
    await settled(bridge);
    await removeRow(page, entryRow(2), '将移除选中的 1 项。');
    await page.focus('#qv-list');
    await page.keyboard.press('Control+S');
    const [, , resaved] = await answered(bridge, 'apply_ops', 3);
    assert.equal(resaved.ok, true, resaved.message);
    assert.deepEqual(zipEntries(doc), [['a.txt', 'alpha'], ['c.txt', 'charlie'], ['report.txt', 'new']]);

    // A pane edit of b.txt, pane.zip rewritten meanwhile with c.txt at b.txt's position.
    await page.keyboard.press('Control+O');
    await answered(bridge, 'open', 4);
    await settled(bridge);
    await page.click('#qv-cmd-preview');
    await page.click(entryRow(1));
    await page.waitForSelector('.qv-pv-edit');
    await page.click('.qv-pv-edit');
    await page.fill('textarea.qv-pv-area', 'bravo, edited');
    pythonZips([[pane, [['a.txt', 'alpha'], ['c.txt', 'charlie'], ['b.txt', 'bravo']]]]);
    const rewritten = readFileSync(pane);
    await page.click('.qv-pv-editbuttons .primary');
    const [edit] = await answered(bridge, 'save_entry');
    const paneRefused = `${pane}: 压缩包已被其他程序修改，请重新打开后再保存`;
    assert.equal(edit.message, paneRefused);
    await page.waitForSelector(`.qv-toast.err .qv-toast-text:has-text("${paneRefused}")`);
    assert.deepEqual(readFileSync(pane), rewritten);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// doc.zip [a, b, c], all of one size, rewritten by another program as [a, c, b] while it is open:
// row c.txt is neither previewed nor extracted from b's place, and nothing is reported damaged.
test('an archive reordered on disk while it is open: the preview and the extraction of a row are refused', async () => {
  const work = workDir();
  const doc = join(work, 'doc.zip');
  pythonZips([[doc, [['a.txt', 'alpha'], ['b.txt', 'bravo'], ['c.txt', 'charl']]]]);
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: doc }] } });
  try {
    await openWithCtrlO(page);
    pythonZips([[doc, [['a.txt', 'alpha'], ['c.txt', 'charl'], ['b.txt', 'bravo']]]]);
    const REFUSED = `${doc}: 压缩包已被其他程序修改，请重新打开`;
    await page.click('#qv-cmd-preview');
    await page.click(row('c.txt'));
    // What the pane settles on: the refusal, or (the fault) a text read from another entry's place.
    const shown = await page.waitForFunction(() => {
      const hint = document.querySelector('#qv-pv-body .qv-pv-hint.danger p');
      const text = document.querySelector('#qv-pv-body .qv-pv-text');
      return (hint && hint.textContent) || (text && text.textContent) || false;
    }).then((h) => h.jsonValue());
    assert.equal(shown, `预览失败：${REFUSED}`);
    const dest = join(work, 'out');
    await page.click('#qv-cmd-extract');
    await page.waitForSelector('#qv-dlg-extract:not([hidden])');
    assert.match(await page.textContent('#qv-ex-summary'), /^将解压 1 个文件/);
    await page.fill('#qv-ex-dest', dest);
    await page.click('#qv-ex-start');
    const [extracted] = await answered(bridge, 'extract');
    assert.equal(extracted.message, REFUSED);
    await page.waitForSelector(`.qv-toast.err .qv-toast-text:has-text("${REFUSED}")`);
    assert.deepEqual(readdirSync(work).includes('out') ? readdirSync(dest) : [], []);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// WCAG contrast of an element's computed text colour on its background (both opaque).
const contrastOf = (page, sel) => page.$eval(sel, (el) => {
  const luminance = (css) => {
    const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const style = getComputedStyle(el);
  const [hi, lo] = [luminance(style.color), luminance(style.backgroundColor)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
});

test('the red button of the removal question is readable in both themes, also under the pointer', async () => {
  const archive = makeTwiceZip(workDir());
  const { page, errors, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    assert.equal(await askRemoval(page, entryRow(2)), '将移除选中的 1 项。');
    await shootBoth(page, 'dialog-remove');
    for (const pointer of ['away', 'over']) {
      if (pointer === 'over') await page.hover('#qv-confirm-ok');
      for (const scheme of ['light', 'dark']) {
        await useScheme(page, scheme);
        const ratio = await contrastOf(page, '#qv-confirm-ok.danger');
        assert.ok(ratio >= 4.5, `${scheme}, pointer ${pointer}: ${ratio}`);
      }
    }
    await shootBoth(page, 'dialog-remove-hover');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('testing a ZIP with encrypted entries asks for the password, then passes', async () => {
  const work = workDir();
  const archive = makeZip(work, 'locked', { 'one.txt': 'first\n'.repeat(200), 'two.txt': 'second\n' }, ['-P', 'pw']);
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    await page.click('#qv-cmd-test');
    await page.waitForSelector('#qv-dlg-password:not([hidden])');
    await page.fill('#qv-pw-input', 'pw');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.qv-toast.ok');
    assert.equal(await page.textContent('.qv-toast.ok .qv-toast-text'), '测试通过：全部条目完整');
    const tests = await answered(bridge, 'test', 2);
    assert.deepEqual(tests.map((t) => t.ok ? 0 : t.code), [2, 0]);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
