// Archives dropped on the page together with plain files, on the real bridge (tests/e2e/real_bridge.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launch, shutdown, openRealPage, drop } from './real_bridge.mjs';
import {
  workDir, removeWorkDirs, seededText, writeSources, makeZip, make7zz, extractedAs, rowNames, finishBatch,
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
