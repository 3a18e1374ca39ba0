// The page on the real bridge (tests/e2e/real_bridge.mjs) extracting to disk: an encrypted ZIP or 7z
// opened without its password, extracted through the password dialog under each overwrite policy,
// a long extraction cancelled from the progress dialog, and names with direction characters shown
// escaped while they are extracted to the exact path. Judged by what lands on disk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, shutdown, openRealPage, answered, sentOf, until } from './real_bridge.mjs';
import { workDir, removeWorkDirs, seededText, writeSources, openWithCtrlO, fileMenu, extractedAs, makeZip } from './bridge_steps.mjs';
import { shootBoth } from './page_harness.mjs';

before(launch);
after(async () => {
  await shutdown();
  removeWorkDirs();
});

// A short account of some bytes, for comparing large files with a readable difference.
const digest = (bytes) => `${bytes.length} bytes, sha256 ${createHash('sha256').update(bytes).digest('hex').slice(0, 16)}`;

// Every file below `root` (relative name -> digest), hidden ones included.
function filesBelow(root) {
  const found = {};
  for (const name of readdirSync(root, { recursive: true })) {
    const path = join(root, name);
    if (statSync(path).isFile()) found[relative(root, path)] = digest(readFileSync(path));
  }
  return found;
}

// The digests of `files` (name -> text).
const digests = (files) => Object.fromEntries(Object.entries(files).map(([name, text]) => [name, digest(Buffer.from(text))]));

// Starts the extraction dialog's run into `dest` under `policy`.
async function extractTo(page, dest, policy) {
  await page.click('#qv-cmd-extract');
  await page.waitForSelector('#qv-dlg-extract:not([hidden])');
  await page.fill('#qv-ex-dest', dest);
  await page.check(`input[name="qv-ex-policy"][value="${policy}"]`);
  await page.click('#qv-ex-start');
}

// ---- an encrypted ZIP or 7z through the password dialog -----------------------------------------

// A plain entry stored before the encrypted ones (7zz stores names in order), which are a small one
// and one larger than the writer's buffer. The archive is made in two steps: the plain entry, then
// the encrypted ones.
const SECRET = 'secret';
const CONTENTS = {
  'about.txt': seededText(30, 400),
  'secret.txt': seededText(31, 900),
  'docs/big.txt': seededText(32, 1536 * 1024),
  'notes/one.txt': seededText(33, 100),
  'notes/two.txt': seededText(34, 100),
};
// The password is checked against several encrypted entries: a wrong one passes a single
// ZipCrypto check byte once in 256 tries.
const ENCRYPTED = ['secret.txt', 'docs/big.txt', 'notes/one.txt', 'notes/two.txt'];
const KINDS = [
  {
    kind: 'ZipCrypto',
    make: (src, archive) => {
      execFileSync('zip', ['-q', archive, 'about.txt'], { cwd: src });
      execFileSync('zip', ['-q', '-P', SECRET, archive, ...ENCRYPTED], { cwd: src });
    },
  },
  {
    kind: 'AES-256',
    make: (src, archive) => {
      execFileSync('7zz', ['a', '-bd', '-bso0', '-tzip', archive, 'about.txt'], { cwd: src });
      execFileSync('7zz', ['a', '-bd', '-bso0', '-tzip', '-mem=AES256', `-p${SECRET}`, archive, ...ENCRYPTED], { cwd: src });
    },
  },
  {
    // 7z keeps no password check value: a wrong password is found by decoding before anything is written.
    kind: '7z AES',
    file: 'locked.7z',
    make: (src, archive) => {
      execFileSync('7zz', ['a', '-bd', '-bso0', archive, 'about.txt'], { cwd: src });
      execFileSync('7zz', ['a', '-bd', '-bso0', `-p${SECRET}`, archive, ...ENCRYPTED], { cwd: src });
    },
  },
];
// What the user types in turn; a wrong password first asks again.
const RUNS = [
  { policy: 'skip', typed: [SECRET] },
  { policy: 'rename', typed: [SECRET] },
  { policy: 'overwrite', typed: [SECRET] },
  { policy: 'rename', typed: ['wrong', SECRET] },
];

for (const { kind, make, file = 'locked.zip' } of KINDS) {
  for (const { policy, typed } of RUNS) {
    test(`a ${kind} archive opened without its password, extracted under ${policy} after typing ${typed.join(' then ')}: each entry once, whole`, async () => {
      const work = workDir();
      const archive = join(work, file);
      make(writeSources(work, 'locked', CONTENTS), archive);
      const dest = join(work, 'out');
      mkdirSync(dest);
      writeFileSync(join(dest, 'there-before.txt'), 'kept\n');
      const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
      try {
        await openWithCtrlO(page);
        await extractTo(page, dest, policy);
        for (const [k, password] of typed.entries()) {
          // Asked again after a wrong password: the dialog comes back empty with the failure.
          await page.waitForFunction(() => !document.getElementById('qv-dlg-password').hidden &&
            document.getElementById('qv-pw-input').value === '');
          if (k > 0) assert.match(await page.textContent('#qv-pw-error'), /密码错误/);
          await page.fill('#qv-pw-input', password);
          await page.click('#qv-pw-ok');
        }
        await page.waitForSelector('.qv-toast.ok');
        assert.equal(await page.textContent('.qv-toast.ok .qv-toast-text'), '解压完成 · out');
        assert.equal(await page.textContent('#qv-status-msg'), `解压完成 → ${dest}`);
        const answers = await answered(bridge, 'extract', typed.length + 1);
        assert.deepEqual(answers.map((a) => a.ok ? 0 : a.code), [...typed.map(() => 2), 0]);
        assert.deepEqual(sentOf(bridge, 'extract').map((m) => m.policy), answers.map(() => policy));
        assert.deepEqual(filesBelow(dest), digests({ 'there-before.txt': 'kept\n', ...CONTENTS }));
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }
}

// ---- a wrong ZipCrypto password that gets past the check byte ----------------------------------

// About one wrong password in 256 gets past a ZipCrypto entry's one check byte; it is found by
// python's zipfile, which then fails decompressing the entry instead of saying "Bad password".
const PAST_CHECK_BYTE = join(dirname(fileURLToPath(import.meta.url)), '../support/password_past_check_byte.py');

// What the page does next: asks for the password again (empty dialog) with the failure it shows,
// or says something else (a message, an error toast).
async function nextOutcome(page) {
  const handle = await page.waitForFunction(() => {
    const $ = (id) => document.getElementById(id);
    if (!$('qv-dlg-password').hidden && $('qv-pw-input').value === '') return `asked: ${$('qv-pw-error').textContent}`;
    if (!$('qv-dlg-message').hidden) return `message: ${$('qv-message-title').textContent} ${$('qv-message-body').textContent}`;
    const toast = document.querySelector('.qv-toast.err .qv-toast-text');
    return toast ? `toast: ${toast.textContent}` : false;
  });
  return handle.jsonValue();
}

// Types and confirms a password (null: cancels the dialog); settles once the dialog has closed, or
// already come back empty.
async function answerPassword(page, typed, { remember = false } = {}) {
  if (typed === null) {
    await page.click('#qv-pw-cancel');
  } else {
    await page.fill('#qv-pw-input', typed);
    if (remember) await page.check('#qv-pw-remember');
    await page.click('#qv-pw-ok');
  }
  await page.waitForFunction((t) => document.getElementById('qv-dlg-password').hidden ||
    document.getElementById('qv-pw-input').value !== t, typed ?? '');
}

// The password is typed (and remembered) in the integrity test; the test, smart extraction and the
// preview then fail with it, the batch queue and extraction try the remembered one: each time the
// dialog comes back saying the password is wrong, until the right one is typed.
test('a ZipCrypto password past the check byte is a wrong password in every flow, typed or remembered', async () => {
  const work = workDir();
  const text = seededText(58, 60000);
  const archive = join(work, 'zc.zip');
  execFileSync('zip', ['-q', '-P', SECRET, archive, 'secret.txt'], { cwd: writeSources(work, 'zc', { 'secret.txt': text }) });
  const past = execFileSync('python3', [PAST_CHECK_BYTE, archive, 'secret.txt'], { encoding: 'utf8' }).trim();
  const { page, errors, bridge, close } = await openRealPage({
    answers: { pick_open: [{ path: archive }], pick_files: { paths: [archive] } },
  });
  const wrong = 'asked: 密码错误或归档损坏';
  try {
    await openWithCtrlO(page);
    await page.click('#qv-cmd-test');
    assert.match(await nextOutcome(page), /^asked: /);
    await answerPassword(page, past, { remember: true });
    assert.equal(await nextOutcome(page), wrong, `test with ${past}`);
    await answerPassword(page, null);
    assert.deepEqual(sentOf(bridge, 'pw_set').map((m) => m.password), [past]);

    await page.click('#qv-cmd-smart');
    assert.equal(await nextOutcome(page), wrong, 'smart extraction');
    await answerPassword(page, null);

    await page.click('#qv-cmd-preview');
    await page.click('#qv-list-body .qv-row:has(.qv-name:text-is("secret.txt"))');
    // The preview program's password failure comes back as the password needed.
    assert.equal(await nextOutcome(page), 'asked: 需要密码', 'preview');
    await answerPassword(page, null);
    await page.waitForFunction(() => document.querySelector('#qv-pv-body')?.textContent.includes('已取消预览'));

    await fileMenu(page, '批量解压压缩包…');
    await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
    await page.click('#qv-confirm-ok');
    assert.equal(await nextOutcome(page), wrong, 'batch extraction with the remembered password');
    await answerPassword(page, SECRET);
    await page.waitForFunction(() => /^批量解压完成/.test(document.getElementById('qv-status-msg').textContent));
    assert.equal(await page.textContent('#qv-status-msg'), '批量解压完成：成功 1 个');
    assert.ok(extractedAs(work, 'zc', 'secret.txt', text));
    await page.waitForFunction(() => document.getElementById('qv-id-name').textContent === 'zc.zip' &&
      !document.querySelector('#qv-dlg-progress:not([hidden])'));

    const dest = join(work, 'out');
    await extractTo(page, dest, 'rename');
    assert.equal(await nextOutcome(page), wrong, 'extraction with the remembered password');
    await answerPassword(page, SECRET);
    // The batch's own toast may still be showing: the extraction's is the one that counts.
    await page.waitForFunction(() => [...document.querySelectorAll('.qv-toast.ok .qv-toast-text')]
      .some((t) => t.textContent === '解压完成 · out'));
    assert.equal(readFileSync(join(dest, 'secret.txt'), 'utf8'), text);
    assert.deepEqual((await answered(bridge, 'extract', 8)).map((a) => a.ok ? 0 : a.code), [2, 2, 2, 2, 0, 2, 2, 0]);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// ---- cancelling a long extraction --------------------------------------------------------------

// One entry of 1 GiB of repeated text, deflated to a few MB by Python's zipfile.
const BIG_SIZE = 1 << 30;
function makeBigZip(archive) {
  execFileSync('python3', ['-c', `
import sys, zipfile
info = zipfile.ZipInfo('big.txt', date_time=(2024, 1, 2, 3, 4, 6))
info.compress_type = zipfile.ZIP_DEFLATED
info.external_attr = 0o100644 << 16
chunk = b'the same line of text, over and over\\n' * 28000
left = int(sys.argv[2])
with zipfile.ZipFile(sys.argv[1], 'w', compresslevel=1) as z, z.open(info, 'w', force_zip64=True) as out:
    while left:
        out.write(chunk[:left])
        left -= min(left, len(chunk))
`, archive, String(BIG_SIZE)]);
}

// The bridge is stopped once the entry's first bytes are out, while the user presses 取消, and
// goes on once the cancel is in its input: the cancel comes while the entry is being written.
for (const { what, before } of [
  { what: 'no file stays at the entry\'s name', before: null },
  { what: 'the file that was there before stays as it was', before: 'the earlier big.txt\n' },
]) {
  test(`a long extraction cancelled from the progress dialog: ${what}`, async () => {
    const work = workDir();
    const archive = join(work, 'long.zip');
    makeBigZip(archive);
    const dest = join(work, 'out');
    mkdirSync(dest);
    writeFileSync(join(dest, 'there-before.txt'), 'kept\n');
    if (before !== null) writeFileSync(join(dest, 'big.txt'), before);
    const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
    try {
      await openWithCtrlO(page);
      await extractTo(page, dest, 'overwrite');
      await until(() => bridge.events.some((e) => e.event === 'progress' && e.entry === 'big.txt' && e.done > 0 && e.done < BIG_SIZE),
        'the first bytes of big.txt');
      process.kill(bridge.child.pid, 'SIGSTOP');
      try {
        await page.waitForSelector('#qv-dlg-progress:not([hidden])');
        await page.click('#qv-prog-cancel');
        await until(() => sentOf(bridge, 'cancel').length && !bridge.child.stdin.writableLength, 'the cancel in the bridge\'s input');
      } finally {
        process.kill(bridge.child.pid, 'SIGCONT');
      }
      const [extract] = await answered(bridge, 'extract');
      assert.equal(extract.code, 3, JSON.stringify(extract));
      await page.waitForSelector('.qv-toast.warn');
      assert.equal(await page.textContent('.qv-toast.warn .qv-toast-text'), '已取消解压');
      assert.equal(await page.textContent('#qv-status-msg'), '已取消');
      const want = { 'there-before.txt': 'kept\n' };
      if (before !== null) want['big.txt'] = before;
      assert.deepEqual(filesBelow(dest), digests(want));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}

// ---- names that would read as other names -----------------------------------------------------

// "photo\u202Egnp.zip" reads as "photopng.zip" and "report\u202Egpj.exe" as "reportexe.jpg": the
// extraction dialog's destination and the progress line show them as the list does, and the
// files land under the exact names.
test('the destination and the progress line show an override character escaped; files land at the exact path', async () => {
  const work = workDir();
  const made = makeZip(work, 'photo', { 'report\u202Egpj.exe': seededText(40, 2000), 'plain.txt': 'plain\n' });
  const archive = join(work, 'photo\u202Egnp.zip');
  execFileSync('mv', [made, archive]);
  const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
  try {
    await openWithCtrlO(page);
    // Every text the progress line shows.
    await page.evaluate(() => {
      window.__entryLines = [];
      new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => window.__entryLines.push(n.data))))
        .observe(document.getElementById('qv-prog-entry'), { childList: true });
    });
    await page.click('#qv-cmd-extract');
    await page.waitForFunction(() => document.activeElement === document.getElementById('qv-ex-dest'));
    const dest = join(work, 'photo\u202Egnp');
    assert.equal(await page.inputValue('#qv-ex-dest'), dest);
    assert.equal(await page.textContent('#qv-ex-dest-shown'), `含不可见、控制或方向字符，转义后为：${join(work, 'photo\\u202Egnp')}`);
    assert.ok(await page.isVisible('#qv-ex-dest-shown'));
    await shootBoth(page, 'extract-dialog-escaped');
    await page.keyboard.press('Enter');
    await answered(bridge, 'extract');
    assert.equal(sentOf(bridge, 'extract')[0].dest, dest);
    assert.equal(readFileSync(join(dest, 'report\u202Egpj.exe'), 'utf8'), seededText(40, 2000));
    const lines = await page.evaluate(() => window.__entryLines);
    assert.ok(lines.includes('report\\u202Egpj.exe'), JSON.stringify(lines));
    assert.ok(lines.every((line) => !line.includes('\u202E')), JSON.stringify(lines));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
