// The page on the real bridge (tests/e2e/real_bridge.mjs): keys that a dialog takes do nothing
// else, also when the dialog closes on them, and an Enter that ends an input method's composition
// only ends it. Judged by what the bridge receives and by what lands on disk (unzip).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { launch, shutdown, openRealPage, answered, sentOf, settled } from './real_bridge.mjs';
import { workDir, removeWorkDirs, makeZip, openWithCtrlO, seededText } from './bridge_steps.mjs';

before(launch);
after(async () => {
  await shutdown();
  removeWorkDirs();
});

const unzipNames = (archive) => execFileSync('unzip', ['-Z1', archive]).toString().trim().split('\n').sort();
const row = (name) => `#qv-list-body .qv-row:has(.qv-name:text-is("${name}"))`;
const selectedNames = (page) => page.$$eval('#qv-list-body .qv-row.selected .qv-name', (r) => r.map((x) => x.textContent));
// What the page sent from message `from` on, but the answers the page asks for anyway.
const sentSince = (bridge, from) => bridge.sent.slice(from).map((m) => m.cmd);

// ---- rename: Enter renames and does nothing else ----------------------------------------------

// One after another in one archive: a text renamed to a program and an unchanged name (a text
// row would be previewed, any other file opened with its default program), a PDF unchanged and
// renamed to a text, a folder renamed (it would be expanded). Nothing is sent until the save.
// `held`: the Enter is held down until it repeats.
const RENAMES = [
  { row: 'a.txt', typed: 'run.exe', shown: 'run.exe' },
  { row: 'run.exe', typed: null, shown: 'run.exe', held: true },
  { row: 'b.pdf', typed: null, shown: 'b.pdf' },
  { row: 'b.pdf', typed: 'notes.md', shown: 'notes.md' },
  { row: 'd', typed: 'e', shown: 'e' },
];

test('F2, a new name or the same, Enter: the rename is staged and nothing is opened', async () => {
  const work = workDir();
  const archive = makeZip(work, 'p', { 'a.txt': 'alpha\n', 'b.pdf': '%PDF-1.4\n', 'd/x.txt': 'x\n' });
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    for (const step of RENAMES) {
      const what = `${step.row} → ${step.typed}`;
      await page.click(row(step.row));
      const from = bridge.sent.length;
      await page.keyboard.press('F2');
      await page.waitForSelector('#qv-dlg-rename:not([hidden])');
      await page.waitForFunction(() => document.activeElement === document.getElementById('qv-rename-input'));
      if (step.typed !== null) {
        await page.keyboard.press('Control+A');
        await page.keyboard.type(step.typed);
      }
      await page.keyboard.down('Enter');
      if (step.held) await page.keyboard.down('Enter');
      await page.keyboard.up('Enter');
      await page.waitForSelector('#qv-dlg-rename', { state: 'hidden' });
      await settled(bridge);
      assert.deepEqual(sentSince(bridge, from), [], what);
      assert.deepEqual(await selectedNames(page), [step.shown], what);
      assert.equal(await page.locator(row('x.txt')).count(), 0, `${what}: no folder was expanded`);
      assert.ok(await page.isHidden('#qv-dlg-password') && await page.isHidden('#qv-dlg-confirm'), what);
    }
    await page.focus('#qv-list');
    await page.keyboard.press('Control+S');
    await answered(bridge, 'apply_ops');
    assert.deepEqual(unzipNames(archive), ['e/', 'e/x.txt', 'notes.md', 'run.exe']);
    assert.deepEqual(sentOf(bridge, 'open_external'), []);
    assert.deepEqual(sentOf(bridge, 'preview'), []);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// ---- input methods ----------------------------------------------------------------------------

// Types `text` as an input method's composition and presses Enter while it composes, as the
// Enter that picks a candidate does; then commits `committed` in its place.
async function composeThenCommit(page, cdp, text, committed) {
  await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
  await page.keyboard.press('Enter');
  const composing = await page.evaluate(() => document.activeElement.value);
  await cdp.send('Input.insertText', { text: committed });
  return composing;
}

test('rename: an Enter that picks a candidate only ends the composition; the next Enter renames', async () => {
  const work = workDir();
  const archive = makeZip(work, 'ime', { 'a.txt': 'alpha\n' });
  const { page, context, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    await page.click(row('a.txt'));
    const from = bridge.sent.length;
    await page.keyboard.press('F2');
    await page.waitForFunction(() => document.activeElement === document.getElementById('qv-rename-input'));
    await page.keyboard.press('Control+A');
    const cdp = await context.newCDPSession(page);
    assert.equal(await composeThenCommit(page, cdp, 'zhong', '中.txt'), 'zhong');
    assert.ok(await page.isVisible('#qv-dlg-rename'), 'the dialog stays open while the input method composes');
    assert.equal(await page.inputValue('#qv-rename-input'), '中.txt');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#qv-dlg-rename', { state: 'hidden' });
    await settled(bridge);
    assert.deepEqual(sentSince(bridge, from), []);
    assert.deepEqual(await selectedNames(page), ['中.txt']);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('password: Enter unlocks once and opens nothing else, also after an Enter that ended a composition', async () => {
  const work = workDir();
  const archive = makeZip(work, 'locked', { 'secret.txt': 'the secret text\n', 'other.bin': 'x' }, ['-P', 'secret']);
  const { page, context, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    await page.click(row('secret.txt'));
    await page.keyboard.press('Enter');
    await page.waitForSelector('#qv-dlg-password:not([hidden])');
    await page.waitForFunction(() => document.activeElement === document.getElementById('qv-pw-input'));
    const cdp = await context.newCDPSession(page);
    await composeThenCommit(page, cdp, 'sec', 'secret');
    assert.ok(await page.isVisible('#qv-dlg-password'), 'the dialog stays open while the input method composes');
    assert.equal(sentOf(bridge, 'preview').length, 1);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => (document.querySelector('#qv-pv-body .qv-pv-text') || {}).textContent === 'the secret text\n');
    await settled(bridge);
    assert.deepEqual(sentOf(bridge, 'preview').map((m) => m.password), [null, 'secret']);
    assert.deepEqual(sentOf(bridge, 'open_external'), []);
    assert.ok(await page.isHidden('#qv-dlg-password'));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// ---- the other dialogs that take Enter ----------------------------------------------------------

const archiveMenu = async (page, label) => {
  await page.click('.qv-menu[data-menu="archive"]');
  await page.locator('.qv-ctx .qv-mi', { hasText: label }).click();
};
const noTask = (page) => page.waitForFunction(() => !document.querySelector('#qv-dlg-progress:not([hidden])'));
const OPENING = ['open_external', 'open_path', 'preview', 'preview_file'];

// Each dialog is opened from the keyboard or a menu, so that the list has the keys once it closes,
// and confirmed with Enter in `enter` (a field, or its button) while b.pdf is the focus row, whose
// Enter would open it with its default program. `focus`: where the dialog puts the focus itself;
// `fill`: a field and its text (or a function of the scratch folder); `sends`: the command the dialog starts.
const DIALOGS = [
  { name: 'conflict', key: 'Control+E', focus: '#qv-confirm-cancel', enter: '#qv-confirm-ok', sends: 'extract' },
  { name: 'extract', menu: '解压到…', focus: '#qv-ex-dest', fill: ['#qv-ex-dest', (work) => join(work, 'to')], enter: '#qv-ex-dest', sends: 'extract' },
  { name: 'split', menu: '分片压缩…', focus: '#qv-split-size', fill: ['#qv-split-size', '100K'], enter: '#qv-split-size', sends: 'split_existing' },
  { name: 'convert', menu: '转换为其他格式…', focus: '#qv-cv-start', enter: '#qv-cv-out', sends: 'convert' },
  { name: 'comment', menu: '压缩包注释…', focus: '#qv-comment-text', fill: ['#qv-comment-text', 'note'], enter: '#qv-comment-save', sends: null },
];

test('Enter in the conflict, extract, split, convert and comment dialogs does only what the dialog does', async () => {
  const work = workDir();
  const archive = makeZip(work, 'p', { 'big.txt': seededText(7, 300000), 'b.pdf': '%PDF-1.4\n' }, ['-0']);
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    await page.click(row('b.pdf'));
    await page.keyboard.press('Control+E');
    await answered(bridge, 'extract');
    await noTask(page);
    for (const dialog of DIALOGS) {
      const from = bridge.sent.length;
      if (dialog.key) await page.keyboard.press(dialog.key);
      else await archiveMenu(page, dialog.menu);
      await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), dialog.focus);
      if (dialog.fill) {
        const [field, text] = dialog.fill;
        await page.fill(field, typeof text === 'function' ? text(work) : text);
      }
      await page.focus(dialog.enter);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.querySelector('#qv-modal-layer.open'));
      await settled(bridge);
      await noTask(page);
      const sent = sentSince(bridge, from);
      assert.deepEqual(sent.filter((cmd) => OPENING.includes(cmd)), [], `${dialog.name}: ${sent.join(' ')}`);
      if (dialog.sends) assert.ok(sent.includes(dialog.sends), `${dialog.name}: ${sent.join(' ')}`);
      assert.deepEqual(await selectedNames(page), ['b.pdf'], dialog.name);
    }
    assert.equal(await page.textContent('#qv-status-msg'), '注释已暂存（保存后生效）');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
