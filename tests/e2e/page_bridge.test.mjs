// The page on the real bridge (tests/e2e/real_bridge.mjs): real archives made by zip and 7zz at test
// time, every command run by the engine on its own worker, the desktop's dialogs answered from
// canned answers. The session's order, the batch queue's passwords and a save that needs the
// archive's password.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, existsSync } from 'node:fs';
import { basename, join } from 'node:path';
import { launch, shutdown, openRealPage, answered, sentOf, settled, until, drop } from './real_bridge.mjs';
import {
  workDir, removeWorkDirs, seededText, writeSources, makeZip, make7zz, extractedAs, rowNames, fileMenu, openWithCtrlO,
  finishBatch, statusText,
} from './bridge_steps.mjs';
import { shootBoth } from './page_harness.mjs';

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

// ---- a save that needs the archive's password -------------------------------------------------

// A ZIP of `zip -P` and a 7z of `7zz -p` keep their names in the clear, so they open without a
// password; the save of an added file must decode the old entries and asks for it then, as
// extraction does: a wrong one asks again and writes nothing, cancelling keeps the staged
// addition, and the right one saves. The archive keeps that password for the rest of its life
// in the window: a second save does not ask. 7zz checks the result (the rewritten ZIP's entries
// are AES-256, which unzip cannot read).
const SAVED_LOCKED = [
  { kind: 'zip', make: (work, files) => makeZip(work, 'locked', files, ['-P', 'secret']) },
  { kind: '7z', make: (work, files) => make7zz(work, 'locked.7z', files, ['-psecret']) },
];
const sevenZip = (args) => spawnSync('7zz', args, { encoding: 'buffer' });
const passwordShown = () => !document.getElementById('qv-dlg-password').hidden;
// The password dialog, or (the fault) an error toast instead of it.
const passwordOrToast = (page) => page.waitForFunction(() => {
  if (!document.getElementById('qv-dlg-password').hidden) return 'password';
  const err = document.querySelector('.qv-toast.err .qv-toast-text');
  return err ? `toast: ${err.textContent}` : false;
}).then((h) => h.jsonValue());

for (const locked of SAVED_LOCKED) {
  test(`Ctrl+S after a drop into a ${locked.kind} with encrypted entries asks the password, again when wrong, and saves with the right one`, async () => {
    const work = workDir();
    const old = { 'old.txt': seededText(40, 3000), 'docs/d.txt': seededText(41, 500) };
    const archive = locked.make(work, old);
    const added = writeSources(work, 'added', { 'new.txt': seededText(42, 800), 'later.txt': seededText(43, 90) });
    const { page, errors, bridge, close } = await openRealPage({ answers: { pick_open: [{ path: archive }] } });
    const save = async () => {
      await page.focus('#qv-list');
      await page.keyboard.press('Control+S');
    };
    const answer = async (typed) => {
      await page.waitForFunction(passwordShown);
      await page.waitForFunction(() => document.activeElement === document.getElementById('qv-pw-input'));
      if (typed === null) {
        await page.click('#qv-pw-cancel');
      } else {
        await page.fill('#qv-pw-input', typed);
        await page.click('#qv-pw-ok');
      }
    };
    try {
      await openWithCtrlO(page);
      const before = readFileSync(archive);
      await drop(page, [join(added, 'new.txt')]);
      await page.waitForFunction(() => document.querySelector('#qv-cmd-save span').textContent === '保存 (1)');
      await save();
      assert.equal(await passwordOrToast(page), 'password');
      assert.equal(await page.textContent('#qv-pw-text'), `「${basename(archive)}」已加密，请输入密码。`);

      // A wrong password: asked again with the failure's message, nothing written.
      await answer('wrong');
      await answered(bridge, 'apply_ops', 2);
      await page.waitForFunction(passwordShown);
      assert.equal(await page.isVisible('#qv-pw-error'), true);
      assert.notEqual((await page.textContent('#qv-pw-error')).trim(), '');
      assert.equal(sentOf(bridge, 'apply_ops')[1].password, 'wrong');
      assert.ok(readFileSync(archive).equals(before), 'a wrong password writes nothing');
      await shootBoth(page, `save-password-${locked.kind}`);

      // Cancelled: the addition stays staged, quietly.
      await answer(null);
      await page.waitForFunction(() => !document.querySelector('#qv-dlg-password:not([hidden])'));
      await settled(bridge);
      assert.equal(await statusText(page), '已取消');
      assert.equal(await page.textContent('#qv-cmd-save span'), '保存 (1)');
      assert.deepEqual(await rowNames(page), ['docs', 'new.txt', 'old.txt']);
      assert.equal(await page.locator('.qv-toast.err').count(), 0);
      assert.ok(readFileSync(archive).equals(before), 'a cancelled save writes nothing');

      // Asked again at the next save; the right password saves.
      const sends = sentOf(bridge, 'apply_ops').length;
      await save();
      assert.equal(await passwordOrToast(page), 'password');
      await answer('secret');
      await page.waitForFunction(() => /^已保存：/.test(document.getElementById('qv-status-msg').textContent));
      await settled(bridge);
      assert.equal(sentOf(bridge, 'apply_ops').length, sends + 2, 'one try without the password, one with it');
      assert.equal(await page.textContent('#qv-cmd-save span'), '保存');
      assert.deepEqual(await rowNames(page), ['docs', 'new.txt', 'old.txt']);

      // Every entry decrypts with the password, none without it.
      assert.equal(sevenZip(['t', '-psecret', archive]).status, 0, sevenZip(['t', '-psecret', archive]).stdout.toString());
      assert.notEqual(sevenZip(['t', '-pwrong', archive]).status, 0, 'the entries are still encrypted');
      const content = (name) => sevenZip(['e', '-so', '-psecret', archive, name]).stdout.toString();
      for (const [name, text] of Object.entries(old)) assert.equal(content(name), text, name);
      assert.equal(content('new.txt'), seededText(42, 800));

      // The password serves the archive's later saves.
      await drop(page, [join(added, 'later.txt')]);
      await page.waitForFunction(() => document.querySelector('#qv-cmd-save span').textContent === '保存 (1)');
      await save();
      await page.waitForFunction(() => document.querySelector('#qv-cmd-save span').textContent === '保存');
      await settled(bridge);
      assert.equal(await page.isVisible('#qv-dlg-password'), false);
      assert.equal(sentOf(bridge, 'apply_ops').at(-1).password, undefined);
      assert.equal(content('later.txt'), seededText(43, 90));
      assert.equal(content('old.txt'), old['old.txt']);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}
