// Archives dropped on the page together with plain files, on the real bridge (tests/e2e/real_bridge.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { launch, shutdown, openRealPage, drop, sentOf, settled, until } from './real_bridge.mjs';
import { shootBoth } from './page_harness.mjs';
import {
  workDir, removeWorkDirs, seededText, writeSources, makeZip, make7zz, extractedAs, rowNames, finishBatch, statusText,
  fileMenu,
} from './bridge_steps.mjs';

before(launch);
after(async () => {
  await shutdown();
  removeWorkDirs();
});

// ---- archives dropped together with plain files ---------------------------------------------

// The plain files go into a new archive; nothing may then replace it without the unsaved-changes
// question, and a batch started from the same drop keeps it. First volumes count as archives.
const PLAIN = { 'p.txt': seededText(30, 400) };
const DROPS = [
  { name: 'one archive with a plain file, dropped', archives: (w) => [makeZip(w, 'a', { 'a.txt': 'a' })], outcome: 'guard' },
  { name: 'a plain file and one archive as start arguments', argv: true, archives: (w) => [makeZip(w, 'a', { 'a.txt': 'a' })], outcome: 'guard' },
  { name: 'two archives with a plain file, only the first opened', archives: (w) => ['a', 'b'].map((s) => makeZip(w, s, { [`${s}.txt`]: s })),
    choice: '#qv-confirm-alt', outcome: 'guard' },
  { name: 'two archives with a plain file, batch extracted', archives: (w) => ['a', 'b'].map((s) => makeZip(w, s, { [`${s}.txt`]: s })),
    choice: '#qv-confirm-ok', outcome: 'batch' },
  { name: 'a first 7z volume with a plain file', archives: (w) => [make7zz(w, 'vol.7z', { 'v.txt': seededText(31, 50000) }, ['-v20k', '-mx0']) + '.001'],
    outcome: 'guard', discard: ['v.txt'] },
  { name: 'a first zip volume with a plain file', archives: (w) => [make7zz(w, 'vol.zip', { 'v.txt': seededText(32, 50000) }, ['-tzip', '-v20k', '-mx0']) + '.001'],
    outcome: 'guard', discard: ['v.txt'] },
];
for (const row of DROPS) {
  test(`${row.name}: the new archive with the plain file is not lost`, async () => {
    const work = workDir();
    const plain = join(writeSources(work, 'plain', PLAIN), 'p.txt');
    const archives = row.archives(work);
    const dropped = row.argv ? [plain, ...archives] : [...archives, plain];
    const query = row.argv ? `?argv=${encodeURIComponent(JSON.stringify(dropped))}` : '';
    const { page, errors, close } = await openRealPage({ query });
    try {
      if (!row.argv) await drop(page, dropped);
      if (row.choice) {
        await page.waitForFunction(() => /^检测到 \d+ 个压缩包$/.test(document.getElementById('qv-confirm-title').textContent) &&
          !document.getElementById('qv-dlg-confirm').hidden);
        await page.click(row.choice);
      }
      if (row.outcome === 'guard') {
        // Either the question comes, or (the fault) an archive is opened over the new one.
        const seen = await page.waitForFunction(() => {
          if (!document.getElementById('qv-dlg-confirm').hidden &&
            document.getElementById('qv-confirm-title').textContent === '有未保存的更改') return 'question';
          const opened = /^已打开 /.test(document.getElementById('qv-status-msg').textContent);
          return opened && !document.querySelector('#qv-dlg-progress:not([hidden])') ? 'opened' : false;
        }).then((h) => h.jsonValue());
        assert.equal(seen, 'question');
        await page.click(row.discard ? '#qv-confirm-alt' : '#qv-confirm-cancel');
        if (row.discard) {
          await page.waitForFunction(() => /^已打开 /.test(document.getElementById('qv-status-msg').textContent));
          assert.deepEqual(await rowNames(page), row.discard);
          return;
        }
      } else {
        const end = await finishBatch(page);
        assert.equal(end.status, '批量解压完成：成功 2 个');
        for (const stem of ['a', 'b']) assert.ok(extractedAs(work, stem, `${stem}.txt`, stem), stem);
      }
      await page.waitForFunction(() => document.getElementById('qv-view-browse').classList.contains('active'));
      assert.deepEqual(await rowNames(page), ['p.txt']);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}

// ---- leaving while a batch runs ---------------------------------------------------------------

// Two archives and a plain file dropped, 批量解压 chosen, and the window closed (or the update's
// "重启并安装" pressed) while the queue opens its second archive (that `open` held back). The
// queue counts as a running task: the question comes first and the queue waits for its answer;
// stopping it brings back the new archive with the plain file, which meets the unsaved-changes
// question before the program may end.
const BACK = '#qv-confirm-alt';   // 返回程序 / 放弃更改
const STOP = '#qv-confirm-ok';    // 取消任务并退出
const KEEP = '#qv-confirm-cancel';
const LEAVING = [
  { trigger: 'close', answers: '返回程序', answer: BACK, outcome: 'the queue goes on' },
  { trigger: 'close', answers: '取消任务并退出, then 取消', answer: STOP, unsaved: KEEP, outcome: 'the window stays' },
  { trigger: 'close', answers: '取消任务并退出, then 放弃更改', answer: STOP, unsaved: BACK, outcome: 'the program ends' },
  { trigger: 'update', answers: '取消任务并退出, then 取消', answer: STOP, unsaved: KEEP, outcome: 'the window stays' },
];
const ENDING = { close: 'quit', update: 'update_apply' };
const confirmShown = (title) => !document.getElementById('qv-dlg-confirm').hidden &&
  document.getElementById('qv-confirm-title').textContent === title;
for (const row of LEAVING) {
  test(`leaving by ${row.trigger} while a batch opens its next archive, answered ${row.answers}: ${row.outcome}`, async () => {
    const work = workDir();
    const plain = join(writeSources(work, 'plain', PLAIN), 'p.txt');
    const archives = ['a', 'b'].map((s) => makeZip(work, s, { [`${s}.txt`]: s }));
    const { page, errors, bridge, close } = await openRealPage({ held: ['open'] });
    const ended = () => sentOf(bridge, ENDING[row.trigger]).length;
    try {
      await drop(page, [...archives, plain]);
      await page.waitForFunction(confirmShown, '检测到 2 个压缩包');
      await page.click('#qv-confirm-ok');
      await until(() => bridge.held.length === 1, 'the first archive\'s open');
      bridge.release('open');
      await until(() => bridge.held.length === 1 && sentOf(bridge, 'open').length === 2, 'the second archive\'s open');
      if (row.trigger === 'update') {
        await page.evaluate(() => window.qv._event({ event: 'update', phase: 'ready', latest: '9.9.9' }));
        await page.click('.qv-toast-action:text-is("重启并安装")');
      } else {
        await page.evaluate(() => { window.qv.requestClose(); });
      }
      // The question, or (the fault) the program told to end at once.
      const seen = await page.waitForFunction((cmd) => {
        if (!document.getElementById('qv-dlg-confirm').hidden &&
          document.getElementById('qv-confirm-title').textContent === '任务正在进行') return 'question';
        return window.__sent.some((m) => m.cmd === cmd) ? 'ended' : false;
      }, ENDING[row.trigger]).then((h) => h.jsonValue());
      assert.equal(seen, 'question');
      // The held open runs now; the queue waits for the answer instead of covering the question.
      bridge.release('open');
      await settled(bridge);
      assert.ok(await page.evaluate(confirmShown, '任务正在进行'), 'the question is still shown');
      assert.equal(await page.isVisible('#qv-dlg-progress'), false);
      assert.equal(sentOf(bridge, 'extract').length, 1, 'the second archive waits for the answer');
      await page.click(row.answer);
      if (!row.unsaved) {
        assert.equal((await finishBatch(page)).status, '批量解压完成：成功 2 个');
        for (const stem of ['a', 'b']) assert.ok(extractedAs(work, stem, `${stem}.txt`, stem), stem);
      } else {
        await page.waitForFunction(confirmShown, '有未保存的更改');
        assert.equal(await statusText(page), '批量解压完成：成功 1 个（已取消）');
        assert.ok(extractedAs(work, 'a', 'a.txt', 'a'));
        assert.equal(extractedAs(work, 'b', 'b.txt', 'b'), false);
        assert.equal(ended(), 0, 'nothing ends the program before the answers');
        await page.click(row.unsaved);
      }
      if (row.outcome === 'the program ends') {
        await until(ended, `the ${ENDING[row.trigger]}`);
      } else {
        await settled(bridge);
        assert.equal(ended(), 0);
        await page.waitForFunction(() => document.getElementById('qv-view-browse').classList.contains('active'));
        assert.deepEqual(await rowNames(page), ['p.txt']);
      }
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}

// ---- a new archive asked for while a batch runs ----------------------------------------------

// Between two archives of a batch (the second one's `open` held back, no dialog up) the page holds
// no document; a new archive would be replaced by the batch's restore without a question, so it is
// refused as drops are. The batch then restores what was there before it.
const NEW_DURING_BATCH = [
  { from: 'home', how: 'Ctrl+N', act: (page) => page.keyboard.press('Control+N') },
  { from: 'home', how: 'File ▸ 新建压缩包', act: (page) => fileMenu(page, '新建压缩包') },
  { from: 'home', how: 'the home card', act: (page) => page.click('#qv-pack-card') },
  { from: 'an archive', how: 'Ctrl+N', act: (page) => page.keyboard.press('Control+N') },
];
for (const row of NEW_DURING_BATCH) {
  test(`a new archive by ${row.how} during a batch started from ${row.from} is refused`, async () => {
    const work = workDir();
    const archives = ['a', 'b'].map((s) => makeZip(work, s, { [`${s}.txt`]: s }));
    const before = row.from === 'home' ? null : makeZip(work, 'x', { 'x.txt': 'x' });
    const plain = join(writeSources(work, 'plain', PLAIN), 'p.txt');
    const { page, errors, bridge, close } = await openRealPage({
      held: ['open'], answers: { pick_open: [{ path: before }], pick_files: [{ paths: archives }, { paths: [plain] }] },
    });
    try {
      if (before) {
        await page.keyboard.press('Control+O');
        await until(() => bridge.held.length === 1, 'the archive\'s open');
        bridge.release('open');
        await page.waitForFunction(() => /^已打开 /.test(document.getElementById('qv-status-msg').textContent));
      }
      const opens = sentOf(bridge, 'open').length;
      await fileMenu(page, '批量解压压缩包…');
      await page.waitForFunction(confirmShown, '批量解压 2 个压缩包');
      await page.click('#qv-confirm-ok');
      await until(() => bridge.held.length === 1, 'the first archive\'s open');
      bridge.release('open');
      await until(() => bridge.held.length === 1 && sentOf(bridge, 'open').length === opens + 2, 'the second archive\'s open');
      await page.waitForFunction(() => !document.querySelector('.qv-dialog:not([hidden])'));
      await row.act(page);
      // The refusal, or (the fault) a new archive shown.
      const seen = await page.waitForFunction(() => {
        const warn = [...document.querySelectorAll('.qv-toast.warn .qv-toast-text')].map((t) => t.textContent);
        if (warn.includes('批量任务进行中，请稍候')) return 'refused';
        return /^未命名\./.test(document.getElementById('qv-id-name').textContent) &&
          document.getElementById('qv-view-browse').classList.contains('active') ? 'made' : false;
      }).then((h) => h.jsonValue());
      assert.equal(seen, 'refused');
      if (row === NEW_DURING_BATCH[0]) await shootBoth(page, 'batch-new-archive-refused');
      assert.equal(bridge.asked.filter((a) => a.command === 'pick_files').length, 1, 'no file dialog for a refused archive');
      bridge.release('open');
      if (before) {
        await until(() => bridge.held.length === 1 && sentOf(bridge, 'open').length === opens + 3, 'the archive opened again');
        bridge.release('open');
      }
      assert.equal((await finishBatch(page)).status, '批量解压完成：成功 2 个');
      if (before) {
        await page.waitForFunction(() => document.getElementById('qv-id-name').textContent === 'x.zip');
        assert.deepEqual(await rowNames(page), ['x.txt']);
      } else {
        await page.waitForFunction(() => document.getElementById('qv-view-home').classList.contains('active'));
      }
      for (const stem of ['a', 'b']) assert.ok(extractedAs(work, stem, `${stem}.txt`, stem), stem);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}

// ---- tar archives under their short names ----------------------------------------------------

// Made by GNU tar in any letter case; each is an archive to a drop, a batch pick and the open dialog.
const SHORT_TARS = [
  { name: 'x.txz', flag: '-J' },
  { name: 'Y.TBZ2', flag: '-j' },
  { name: 'z.Tbz', flag: '-j' },
  { name: 'w.tzst', flag: '--zstd' },
];
function makeShortTar(work, { name, flag }) {
  const src = writeSources(work, name.replace(/\W/g, '_'), { [`${name}.txt`]: name });
  const archive = join(work, name);
  execFileSync('tar', ['-c', flag, '-f', archive, '-C', src, `${name}.txt`]);
  return archive;
}

for (const tar of SHORT_TARS) {
  test(`${tar.name} dropped alone is opened as an archive`, async () => {
    const work = workDir();
    const archive = makeShortTar(work, tar);
    const { page, errors, close } = await openRealPage();
    try {
      await drop(page, [archive]);
      await page.waitForFunction(() => document.getElementById('qv-view-browse').classList.contains('active') &&
        !document.querySelector('#qv-dlg-progress:not([hidden])'));
      assert.equal(await page.textContent('#qv-id-name'), tar.name);
      assert.deepEqual(await rowNames(page), [`${tar.name}.txt`]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}

test('a batch pick counts the short tar names as archives; the open dialog offers them', async () => {
  const work = workDir();
  const paths = [...SHORT_TARS.map((tar) => makeShortTar(work, tar)), join(writeSources(work, 'plain', PLAIN), 'p.txt')];
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_files: { paths }, pick_open: [{ path: null }] } });
  try {
    await fileMenu(page, '批量测试压缩包…');
    await page.waitForFunction(() => !document.getElementById('qv-dlg-confirm').hidden || document.querySelector('.qv-toast.err'));
    assert.equal(await page.isVisible('.qv-toast.err'), false);
    assert.equal(await page.textContent('#qv-confirm-title'), `批量测试 ${SHORT_TARS.length} 个压缩包`);
    assert.equal(await page.textContent('.qv-toast.warn .qv-toast-text'), '已忽略 1 个非压缩包文件');
    await page.click('#qv-confirm-ok');
    assert.equal((await finishBatch(page)).status, `批量测试完成：通过 ${SHORT_TARS.length} 个`);
    await page.keyboard.press('Control+O');
    await until(() => bridge.asked.some((a) => a.command === 'pick_open'), 'the open dialog');
    const offered = bridge.asked.find((a) => a.command === 'pick_open').filters[0].extensions;
    for (const ext of ['txz', 'tbz2', 'tbz', 'tzst']) assert.ok(offered.includes(ext), ext);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
