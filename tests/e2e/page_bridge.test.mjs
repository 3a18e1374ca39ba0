// The page on the real bridge (tests/e2e/real_bridge.mjs): real archives made by zip at test time,
// every command run by the engine on its own worker, the desktop's dialogs answered from canned
// answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, shutdown, openRealPage, answered, sentOf, drop, until } from './real_bridge.mjs';

// Each test's archives and output live in one scratch folder, removed at the end.
const scratch = [];
const workDir = () => { const dir = mkdtempSync(join(tmpdir(), 'qv-pb-')); scratch.push(dir); return dir; };

before(launch);
after(async () => {
  await shutdown();
  for (const dir of scratch) rmSync(dir, { recursive: true, force: true });
});

// Seeded text, so a failing run fails the same way again.
function seededText(seed, length) {
  let x = seed >>> 0;
  let out = '';
  while (out.length < length) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out += 'abcdefgh ij\n'[x % 12];
  }
  return out;
}

function writeSources(dir, stem, files) {
  const src = join(dir, `src-${stem}`);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(join(src, name, '..'), { recursive: true });
    writeFileSync(join(src, name), text);
  }
  return src;
}

// Writes `files` (name -> text) into dir/src-<stem> and zips them as dir/<stem>.zip (zipArgs
// before the archive name, e.g. ['-P', 'pw']). Returns the archive's path.
function makeZip(dir, stem, files, zipArgs = []) {
  const archive = join(dir, `${stem}.zip`);
  execFileSync('zip', ['-qr', ...zipArgs, archive, '.'], { cwd: writeSources(dir, stem, files) });
  return archive;
}

// The same with 7zz: `name` is the archive's file name (its type follows it), `args` go before it
// (['-psecret', '-mhe=on'], ['-v20k'] for volumes). Returns the path of the archive as named.
function make7zz(dir, name, files, args = []) {
  const archive = join(dir, name);
  execFileSync('7zz', ['a', '-bd', '-bso0', ...args, archive, '.'], { cwd: writeSources(dir, name.replace(/\W/g, '_'), files) });
  return archive;
}

// Whether `text` was extracted as `name` from the archive `stem` next to it (into the archive's
// smart folder or beside it, renamed or not).
function extractedAs(work, stem, name, text) {
  const dot = name.lastIndexOf('.');
  const renamed = `${name.slice(0, dot)} (1)${name.slice(dot)}`;
  return [work, join(work, stem)].some((dir) => [name, renamed].some((n) => {
    const out = join(dir, n);
    return existsSync(out) && readFileSync(out, 'utf8') === text;
  }));
}

const rowNames = (page) => page.$$eval('#qv-list-body .qv-row .qv-name', (r) => r.map((x) => x.textContent).sort());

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

// ---- shared steps ---------------------------------------------------------------------------

const statusText = (page) => page.textContent('#qv-status-msg');
const visible = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);

async function fileMenu(page, label) {
  await page.click('.qv-menu[data-menu="file"]');
  await page.locator('.qv-ctx .qv-mi', { hasText: label }).click();
}

async function openWithCtrlO(page) {
  await page.keyboard.press('Control+O');
  await page.waitForFunction(() => document.getElementById('qv-view-browse').classList.contains('active') &&
    !document.querySelector('#qv-dlg-progress:not([hidden])'));
}

// Waits for the end of a batch (its status) and answers each password dialog on the way from
// `passwords` (a text is typed and confirmed, null cancels). Returns the final status and how many
// password dialogs were shown.
async function finishBatch(page, passwords = []) {
  let asked = 0;
  for (;;) {
    const state = await page.waitForFunction(() => {
      if (!document.getElementById('qv-dlg-password').hidden) return 'password';
      const text = document.getElementById('qv-status-msg').textContent;
      return /^批量(解压|测试)完成/.test(text) ? 'done' : false;
    }, null, { timeout: 90000 }).then((h) => h.jsonValue());
    if (state === 'done') return { status: await statusText(page), asked };
    const typed = asked < passwords.length ? passwords[asked] : null;
    asked++;
    if (typed === null) {
      await page.click('#qv-pw-cancel');
    } else {
      await page.fill('#qv-pw-input', typed);
      await page.click('#qv-pw-ok');
    }
    await page.waitForFunction(() => document.getElementById('qv-dlg-password').hidden);
  }
}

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
// archive as failed and the queue goes on; cancelling ends the queue.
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
      const contents = { a: { 'a.txt': seededText(20, 700) }, locked: { 'locked.txt': seededText(21, 700) }, c: { 'c.txt': seededText(22, 700) } };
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
        }, null, { timeout: 90000 }).then((h) => h.jsonValue());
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
