// The page on the real bridge (tests/e2e/real_bridge.mjs): real archives made by zip and 7zz at test
// time, every command run by the engine on its own worker, the desktop's dialogs answered from
// canned answers. The session's order and the batch queue's passwords.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { launch, shutdown, openRealPage, answered, sentOf, until } from './real_bridge.mjs';
import {
  workDir, removeWorkDirs, seededText, makeZip, make7zz, extractedAs, rowNames, fileMenu, openWithCtrlO, finishBatch,
} from './bridge_steps.mjs';

before(launch);
after(async () => {
  await shutdown();
  removeWorkDirs();
});

test('Ctrl+O opens what the file dialog answers and smart extraction writes what zip stored', async () => {
  const work = workDir();
  const files = { '说明.txt': seededText(1, 3000), 'docs/a b.txt': seededText(2, 9000) };
  const archive = makeZip(work, '样本', files);
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await page.keyboard.press('Control+O');
    await page.waitForFunction(() => document.getElementById('qv-view-browse').classList.contains('active'));
    assert.deepEqual(await rowNames(page), ['docs', '说明.txt']);
    const picked = bridge.asked.filter((a) => a.service === 'pick');
    assert.equal(picked.length, 1);
    assert.equal(picked[0].command, 'pick_open');
    assert.equal(picked[0].kind, 'open_file');
    assert.ok(picked[0].filters[0].extensions.includes('zip'));
    await page.click('#qv-cmd-smart');
    await answered(bridge, 'extract');
    const dest = await until(() => ['样本', '样本 (1)'].map((d) => join(work, d)).find(existsSync), 'the extracted folder');
    for (const [name, text] of Object.entries(files)) assert.equal(readFileSync(join(dest, name), 'utf8'), text);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// ---- the session: close and open in order ---------------------------------------------------

// `close` held back as a loaded machine may start its worker late: the `open` sent after it must
// still run after it, at the start of the queue and when the queue reopens the previous archive.
for (const kind of [
  { menu: '批量解压压缩包…', status: '批量解压完成：成功 2 个' },
  { menu: '批量测试压缩包…', status: '批量测试完成：通过 2 个' },
]) {
  test(`${kind.menu} between open archives: every archive is the open one when it is used`, async () => {
    const work = workDir();
    const first = makeZip(work, 'first', { 'f.txt': seededText(3, 500) });
    const queued = ['q1', 'q2'].map((stem, k) => makeZip(work, stem, { [`${stem}.txt`]: seededText(10 + k, 800) }));
    const { page, errors, bridge, close } = await openRealPage({
      answers: { pick_open: [{ path: first }], pick_files: { paths: queued } }, delays: { close: 400 },
    });
    try {
      await openWithCtrlO(page);
      await fileMenu(page, kind.menu);
      await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
      await page.click('#qv-confirm-ok');
      assert.equal((await finishBatch(page)).status, kind.status);
      await page.waitForFunction(() => document.getElementById('qv-id-name').textContent === 'first.zip' &&
        !document.querySelector('#qv-dlg-progress:not([hidden])'));
      // The archive shown is the one open natively: testing it works.
      const tests = sentOf(bridge, 'test').length;
      await page.click('#qv-cmd-test');
      const answers = await answered(bridge, 'test', tests + 1);
      assert.equal(answers.at(-1).ok, true, JSON.stringify(answers.at(-1)));
      if (kind.menu.startsWith('批量解压')) {
        for (const [k, stem] of ['q1', 'q2'].entries()) assert.ok(extractedAs(work, stem, `${stem}.txt`, seededText(10 + k, 800)), stem);
      }
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}

// ---- a batch with a password that is not known ----------------------------------------------

// The encrypted archive sits between two plain ones; a ZIP asks when extracting, a 7z with
// encrypted names when opening. One retry with the typed password: a wrong one counts that
// archive as failed and the queue goes on; cancelling ends the queue. The encrypted archive holds
// two files, so it is extracted into a folder of its own, which stays only when it was extracted.
const LOCKED = [
  { kind: 'zip', make: (work, files) => makeZip(work, 'locked', files, ['-P', 'secret']), name: 'locked.zip' },
  { kind: '7z', make: (work, files) => make7zz(work, 'locked.7z', files, ['-psecret', '-mhe=on']), name: 'locked.7z' },
];
const TYPED = [
  { typed: ['wrong'], status: '批量解压完成：成功 2 个 · 失败 1 个', extracted: ['a', 'c'] },
  { typed: [null], status: '批量解压完成：成功 1 个（已取消）', extracted: ['a'] },
  { typed: ['secret'], status: '批量解压完成：成功 3 个', extracted: ['a', 'locked', 'c'] },
];
for (const locked of LOCKED) {
  for (const row of TYPED) {
    test(`batch extraction with an encrypted ${locked.kind} and the password ${JSON.stringify(row.typed[0])}: asked once`, async () => {
      const work = workDir();
      const contents = {
        a: { 'a.txt': seededText(20, 700) }, locked: { 'locked.txt': seededText(21, 700), 'more.txt': seededText(23, 70) },
        c: { 'c.txt': seededText(22, 700) },
      };
      const paths = [makeZip(work, 'a', contents.a), locked.make(work, contents.locked), makeZip(work, 'c', contents.c)];
      const { page, errors, close } = await openRealPage({ answers: { pick_files: { paths } } });
      try {
        await fileMenu(page, '批量解压压缩包…');
        await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
        await page.click('#qv-confirm-ok');
        const end = await finishBatch(page, row.typed);
        assert.equal(end.asked, 1, 'the password dialog is shown once');
        assert.equal(end.status, row.status);
        for (const stem of ['a', 'locked', 'c']) {
          const [name, text] = Object.entries(contents[stem])[0];
          assert.equal(extractedAs(work, stem, name, text), row.extracted.includes(stem), `${stem} extracted`);
        }
        assert.equal(existsSync(join(work, 'locked')), row.extracted.includes('locked'), 'the folder of locked');
        if (row.status.includes('失败')) {
          await page.waitForSelector('#qv-dlg-message:not([hidden])');
          assert.match(await page.textContent('#qv-message-body'), new RegExp(`^${locked.name.replace('.', '\\.')}：`));
        }
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }
}
