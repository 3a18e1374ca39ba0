// The page on the real bridge (tests/e2e/real_bridge.mjs): names that look alike (an invisible
// character, a blank more or less) are told apart wherever a name shows, a drop while a dialog is
// open changes nothing, and a text whose saved bytes would differ from the entry's is not offered
// for editing. Light and dark screenshots of the screens that show such names are kept.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, shutdown, openRealPage, answered, settled, drop } from './real_bridge.mjs';
import { workDir, removeWorkDirs, openWithCtrlO, finishBatch, pythonZips } from './bridge_steps.mjs';
import { shootBoth } from './page_harness.mjs';

before(launch);
after(async () => {
  await shutdown();
  removeWorkDirs();
});

// Each group: names that a page drawing them plainly shows alike.
const LOOK_ALIKE = ['invoice.pdf', 'invoice\u200B.pdf', 'invoice\uFEFF.pdf', 'invoice\u2060.pdf', 'invoice\u00AD.pdf',
  'invoice\u3164.pdf', 'invoice\u2028.pdf'];
// Texts, which the pane previews (a PDF is opened with its program instead).
const LOOK_ALIKE_TEXTS = ['memo.txt', 'memo\u200B.txt', 'memo\uFEFF.txt', 'memo\u00AD.txt'];
const BLANKS = [['a b.txt', 'a  b.txt'], ['lead.txt', ' lead.txt'], ['   ']];
const NAMES = [...LOOK_ALIKE, ...LOOK_ALIKE_TEXTS, ...BLANKS.flat()];

// What a reader sees of a text drawn on one line: invisible characters gone, runs of blanks one.
const seen = (text) => text.replace(/[\p{Cf}\p{Default_Ignorable_Code_Point}]/gu, '').replace(/[\s\u3164]+/gu, ' ').trim();

// Shown text and drawn width of the name of each row, by the entry's name.
async function drawnRows(page) {
  const rows = await page.$$eval('#qv-list-body .qv-row', (els) => els.map((row) => {
    const label = row.querySelector('.qv-name');
    const range = document.createRange();
    range.selectNodeContents(label);
    return { id: row.id, text: label.textContent, width: range.getBoundingClientRect().width };
  }));
  // Row ids hold the entry's position, which is its position in the archive.
  return new Map(rows.map((r) => [NAMES[Number(r.id.replace('qv-entry-e-', ''))], r]));
}

const rowOf = (name) => `#qv-entry-e-${NAMES.indexOf(name)}`;

test('names that look alike show differently in the list, the rename dialog, properties and the pane header', async () => {
  const work = workDir();
  const archive = join(work, 'names.zip');
  pythonZips([[archive, NAMES.map((name) => [name, name.endsWith('.pdf') ? '%PDF-1.4\n' : 'text\n'])]]);
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    const drawn = await drawnRows(page);
    assert.equal(drawn.size, NAMES.length);
    // Every row reads differently, none is blank, and within each group the drawings differ.
    assert.equal(new Set([...drawn.values()].map((r) => seen(r.text))).size, NAMES.length, JSON.stringify([...drawn.values()].map((r) => r.text)));
    for (const r of drawn.values()) assert.notEqual(seen(r.text), '', r.text);
    // Each is drawn wider or narrower than the first of its group.
    for (const [first, ...others] of [LOOK_ALIKE, LOOK_ALIKE_TEXTS, ...BLANKS]) {
      for (const name of others) {
        assert.notEqual(drawn.get(name).width, drawn.get(first).width, `${JSON.stringify(name)} drawn as wide as ${first}`);
      }
    }
    assert.ok(drawn.get('   ').width > drawn.get('a b.txt').width, 'a name of blanks is drawn');
    assert.equal(drawn.get('invoice\u200B.pdf').text, 'invoice\\u200B.pdf');
    assert.equal(drawn.get('   ').text, '\\u0020\\u0020\\u0020');
    await shootBoth(page, 'names-list');

    // The rename dialog: the old name, and the field's note for what the field holds.
    const renamed = [];
    for (const name of NAMES) {
      await page.click(rowOf(name));
      await page.keyboard.press('F2');
      await page.waitForSelector('#qv-dlg-rename:not([hidden])');
      const note = await page.isVisible('#qv-rename-input-shown') ? await page.textContent('#qv-rename-input-shown') : '';
      renamed.push(seen(await page.textContent('#qv-rename-old')));
      assert.equal(note === '', ['invoice.pdf', 'memo.txt', 'a b.txt', 'lead.txt'].includes(name), `${JSON.stringify(name)}: ${note}`);
      if (name === 'a  b.txt') await shootBoth(page, 'names-rename');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#qv-dlg-rename', { state: 'hidden' });
    }
    assert.equal(new Set(renamed).size, NAMES.length, JSON.stringify(renamed));

    // Properties, from the row menu.
    const named = [];
    for (const name of NAMES) {
      await page.click(rowOf(name), { button: 'right' });
      await page.locator('.qv-ctx .qv-mi', { hasText: /^属性$/ }).click();
      await page.waitForSelector('#qv-dlg-props:not([hidden])');
      named.push(seen(await page.textContent('#qv-props-table dd')));
      if (name === 'invoice\u200B.pdf') await shootBoth(page, 'names-properties');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#qv-dlg-props', { state: 'hidden' });
    }
    assert.equal(new Set(named).size, NAMES.length, JSON.stringify(named));

    // The pane's header, for the names it previews.
    await page.click('#qv-cmd-preview');
    const headed = [];
    const previewed = NAMES.filter((name) => name.endsWith('.txt'));
    for (const name of previewed) {
      await page.click(rowOf(name));
      await page.waitForFunction((n) => document.getElementById('qv-pv-name').textContent === window.QuarvelTree.shownName(n), name);
      headed.push(seen(await page.textContent('#qv-pv-name')));
      if (name === ' lead.txt') await shootBoth(page, 'names-pane');
    }
    assert.equal(new Set(headed).size, previewed.length, JSON.stringify(headed));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the batch progress title shows a name with a direction character written out', async () => {
  const work = workDir();
  const spoof = join(work, 'photo\u202Egnp.zip');
  const plain = join(work, 'b.zip');
  pythonZips([[spoof, [['a.txt', 'a\n']]], [plain, [['b.txt', 'b\n']]]]);
  const { page, errors, bridge, close } = await openRealPage({ held: ['extract'] });
  try {
    await drop(page, [spoof, plain]);
    await page.click('#qv-confirm-ok');
    await page.waitForSelector('#qv-dlg-progress:not([hidden])');
    await answered(bridge, 'smart_dest');
    assert.equal(await page.textContent('#qv-prog-title'), '正在解压 photo\\u202Egnp.zip（1/2）');
    await shootBoth(page, 'names-batch-progress');
    bridge.release('extract');
    await page.waitForFunction(() => /（2\/2）$/.test(document.getElementById('qv-prog-title').textContent));
    bridge.release('extract');
    const { status } = await finishBatch(page);
    assert.equal(status, '批量解压完成：成功 2 个');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a drop while a dialog is open stages nothing and says why', async () => {
  const work = workDir();
  const archive = join(work, 'p.zip');
  const other = join(work, 'other.zip');
  const file = join(work, 'dropped.txt');
  pythonZips([[archive, [['a.txt', 'a\n'], ['b.txt', 'b\n']]], [other, [['o.txt', 'o\n']]]]);
  writeFileSync(file, 'dropped\n');
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  const refusal = '.qv-toast.warn .qv-toast-text:text-is("请先完成或关闭当前对话框，再拖入文件")';
  const rowNames = () => page.$$eval('#qv-list-body .qv-row .qv-name', (r) => r.map((x) => x.textContent).sort());
  try {
    await openWithCtrlO(page);
    // The rename dialog.
    await page.click('#qv-list-body .qv-row:has(.qv-name:text-is("a.txt"))');
    await page.keyboard.press('F2');
    await page.waitForSelector('#qv-dlg-rename:not([hidden])');
    await drop(page, [file]);
    await page.waitForSelector(refusal);
    assert.ok(await page.isVisible('#qv-dlg-rename'));
    await shootBoth(page, 'drop-during-dialog');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#qv-dlg-rename', { state: 'hidden' });
    assert.deepEqual(await rowNames(), ['a.txt', 'b.txt']);
    assert.equal((await page.textContent('#qv-cmd-save')).trim(), '保存');
    // The unsaved-changes question after Ctrl+W: an archive dropped then is neither added nor opened.
    await page.click('#qv-list-body .qv-row:has(.qv-name:text-is("b.txt"))');
    await page.keyboard.press('Delete');
    await page.click('#qv-confirm-ok');
    await page.focus('#qv-list');
    await page.keyboard.press('Control+W');
    await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
    assert.equal(await page.textContent('#qv-confirm-title'), '有未保存的更改');
    await page.evaluate(() => document.querySelectorAll('.qv-toast').forEach((t) => t.remove()));
    await drop(page, [other]);
    await page.waitForSelector(refusal);
    await page.click('#qv-confirm-cancel');
    await page.waitForSelector('#qv-dlg-confirm', { state: 'hidden' });
    await settled(bridge);
    assert.deepEqual(await rowNames(), ['a.txt']);
    assert.equal((await page.textContent('#qv-cmd-save')).trim(), '保存 (1)');
    assert.deepEqual(bridge.sent.filter((m) => ['open', 'path_stats', 'apply_ops'].includes(m.cmd)).map((m) => m.cmd), ['open']);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a text that ends in zero bytes is not offered for editing; the same text without them is', async () => {
  const work = workDir();
  const archive = join(work, 'z.zip');
  pythonZips([[archive, [['nul.txt', 'head\nmid\0dle\ntail\n\0\0\0'], ['ok.txt', 'head\nmid\0dle\ntail\n']]]]);
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    await page.click('#qv-cmd-preview');
    for (const [name, offered] of [['ok.txt', true], ['nul.txt', false], ['ok.txt', true]]) {
      await page.click(`#qv-list-body .qv-row:has(.qv-name:text-is("${name}"))`);
      await page.waitForFunction((n) => document.getElementById('qv-pv-name').textContent === n &&
        document.querySelector('#qv-pv-body .qv-pv-text'), name);
      await settled(bridge);
      assert.equal(await page.textContent('#qv-pv-body .qv-pv-text'), 'head\nmid\0dle\ntail\n', name);
      assert.equal(await page.isVisible('.qv-pv-edit'), offered, name);
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
