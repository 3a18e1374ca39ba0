// Names with right-to-left runs, in chromium with the fake host: wherever a name shows, its
// direction moves nothing beside it (a count, sizes, an arrow, the next name, its folder), and two
// names that differ only in the order of their right-to-left and left-to-right runs show
// differently. Judged by where the characters are drawn (Range rectangles), not by the text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, openPage, openReply, openArchive, shootBoth } from './page_harness.mjs';

before(launch);
after(shutdown);

// The archive (a name without an extension: nothing left-to-right ends it) and its entries.
const ARCHIVE = '/t/אב';
const ENTRIES = ['ש', 'א 2.txt', '2 א.txt', 'ד/ק 7.txt', 'א/', 'ב/'];
const rowOf = (name) => `#qv-entry-e-${ENTRIES.indexOf(name)}`;

// The horizontal middle of the first drawing of each needle inside the first element `selector`
// matches, in the needles' order; a needle lies within one text node.
function middles(page, selector, needles) {
  return page.evaluate(([sel, wanted]) => {
    const root = document.querySelector(sel);
    if (!root) throw new Error(`no ${sel}`);
    const nodes = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) nodes.push(walker.currentNode);
    return wanted.map((needle) => {
      for (const node of nodes) {
        const at = node.data.indexOf(needle);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + needle.length);
        const rect = range.getBoundingClientRect();
        return rect.left + rect.width / 2;
      }
      throw new Error(`no ${JSON.stringify(needle)} in ${sel}: ${JSON.stringify(root.textContent)}`);
    });
  }, [selector, needles]);
}

// The needles are drawn from left to right in the order given.
async function assertDrawnInOrder(page, selector, needles) {
  const xs = await middles(page, selector, needles);
  for (let k = 1; k < xs.length; k++) {
    assert.ok(xs[k - 1] < xs[k], `${selector}: ${JSON.stringify(needles)} drawn at ${xs.map(Math.round)}`);
  }
}

// Whether `first` is drawn left of `second` inside the element.
async function leftOf(page, selector, first, second) {
  const [a, b] = await middles(page, selector, [first, second]);
  return a < b;
}

async function opened(options = {}) {
  const { page, context, errors } = await openPage(options);
  await openArchive(page, openReply(ARCHIVE, ENTRIES, { format: 'zip' }));
  return { page, context, errors };
}

test('the list: "א 2.txt" and "2 א.txt" show differently; in a search the folder stays before the name', async () => {
  const { page, context, errors } = await opened();
  const twoFirst = (name) => leftOf(page, `${rowOf(name)} .qv-name`, '2', 'א');
  assert.notEqual(await twoFirst('א 2.txt'), await twoFirst('2 א.txt'));
  await page.fill('#qv-search', 'txt');
  await page.waitForSelector(`${rowOf('ד/ק 7.txt')} .qv-name mark`);
  // The name reads from its right-to-left letter on; its folder stays left of all of it.
  await assertDrawnInOrder(page, `${rowOf('ד/ק 7.txt')} .qv-name`, ['ד', 'ק']);
  await assertDrawnInOrder(page, `${rowOf('ד/ק 7.txt')} .qv-name`, ['ד', '7']);
  await shootBoth(page, 'direction-list-search');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the status line: the count stays after the name', async () => {
  const { page, context, errors } = await opened();
  await assertDrawnInOrder(page, '#qv-status-msg', ['已打开', 'אב', String(ENTRIES.length), '个条目']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the title and the identity row: names differing in the order of their runs differ', async () => {
  const { page, context, errors } = await opened();
  await assertDrawnInOrder(page, '#qv-tb-title', ['Quarvel', 'אב']);
  const twoFirst = async (path) => {
    await openArchive(page, openReply(path, ['x.txt'], { format: 'zip' }));
    return [await leftOf(page, '#qv-tb-title', '2', 'א'), await leftOf(page, '#qv-id-name', '2', 'א')];
  };
  const [a, b] = [await twoFirst('/t/א 2.zip'), await twoFirst('/t/2 א.zip')];
  assert.notEqual(a[0], b[0], 'the title');
  assert.notEqual(a[1], b[1], 'the identity row');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the compare dialog: each name before its sizes and its count', async () => {
  const { page, context, errors } = await opened({
    answers: {
      compare: { same: 0, countA: 3, countB: 5, onlyACount: 0, onlyBCount: 0, changedCount: 1, onlyA: [], onlyB: [],
        changed: [{ name: 'ש', sizeA: 7, sizeB: 9 }] },
    },
  });
  await page.evaluate(() => { window.__answers.pick_open = { path: '/t/other.zip' }; });
  await page.click('.qv-menu[data-menu="archive"]');
  await page.click('.qv-ctx .qv-mi:has(.qv-mi-label:text-is("与另一个压缩包对比…"))');
  await page.waitForSelector('#qv-dlg-message:not([hidden])');
  await assertDrawnInOrder(page, '#qv-message-body', ['ש', '7 B', '9 B']);
  await assertDrawnInOrder(page, '#qv-message-sub', ['אב', '3', 'other.zip', '5']);
  await shootBoth(page, 'direction-compare');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the batch rename dialog: the old name, the arrow, the new name', async () => {
  const { page, context, errors } = await opened();
  await page.click(rowOf('ש'));
  await page.click('#qv-cmd-more');
  await page.click('.qv-ctx .qv-mi:has(.qv-mi-label:text-is("批量改名"))');
  await page.waitForSelector('#qv-dlg-batch:not([hidden])');
  await page.fill('#qv-br-prefix', 'ג');
  await page.waitForFunction(() => document.getElementById('qv-br-count').textContent === '1 项将改变');
  await assertDrawnInOrder(page, '#qv-br-preview', ['ש', '→', 'גש']);
  await shootBoth(page, 'direction-batch-rename');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the question about names already at the destination lists them in order', async () => {
  const { page, context, errors } = await opened({
    answers: { smart_dest: { path: '/t/out' }, extract_conflicts: { count: 2, samples: ['ע', 'ף'] } },
  });
  await page.click('#qv-cmd-smart');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  await assertDrawnInOrder(page, '#qv-confirm-body', ['2 个', 'ע', 'ף', '自动重命名']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a notification lists the names it refused in order', async () => {
  const { page, context, errors } = await opened({
    answers: { path_stats: { stats: [{ size: 1, isDir: false }, { size: 1, isDir: false }] } },
  });
  // Files named as the archive's folders cannot be added beside them.
  await page.evaluate(() => window.qv._dropped(['/s/א', '/s/ב']));
  await page.waitForSelector('.qv-toast.err');
  await assertDrawnInOrder(page, '.qv-toast.err .qv-toast-text', ['条目', 'א', 'ב']);
  await shootBoth(page, 'direction-toast');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a message from the native side sets apart the names it quotes: a path, an entry, the archive', async () => {
  const { page, context, errors } = await opened({
    answers: {
      smart_dest: { path: '/t/ג' }, extract_conflicts: { count: 0, samples: [] },
      extract: { __error: { code: 1, message: '/t/אב: 条目 ד/ק 7.txt 未能写入 /t/ג: 3 个文件仍在原处' } },
    },
  });
  await page.click('#qv-cmd-smart');
  await page.waitForSelector('.qv-toast.err');
  const toast = '.qv-toast.err .qv-toast-text';
  // The entry's folder stays left of its name, the name before what follows; the archive's name
  // likewise, and the count stays after the destination the command was sent.
  await assertDrawnInOrder(page, toast, ['ד', 'ק', '未能写入']);
  await assertDrawnInOrder(page, toast, ['אב', '条目']);
  await assertDrawnInOrder(page, toast, ['ג', '3 个']);
  await assertDrawnInOrder(page, '#qv-status-msg', ['ד', 'ק', '未能写入']);
  await shootBoth(page, 'direction-native-message');
  assert.deepEqual(errors, []);
  await context.close();
});
