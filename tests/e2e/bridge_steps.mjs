// Steps and fixtures of the page tests on the real bridge (tests/e2e/real_bridge.mjs): archives
// made by zip and 7zz at test time from seeded text, in scratch folders removed at the end, and
// what a user does in the page.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const scratch = [];
// A scratch folder for one test's archives and output.
export function workDir() {
  const dir = mkdtempSync(join(tmpdir(), 'qv-pb-'));
  scratch.push(dir);
  return dir;
}
export function removeWorkDirs() {
  for (const dir of scratch.splice(0)) rmSync(dir, { recursive: true, force: true });
}

// Seeded text, so a failing run fails the same way again.
export function seededText(seed, length) {
  let x = seed >>> 0;
  let out = '';
  while (out.length < length) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out += 'abcdefgh ij\n'[x % 12];
  }
  return out;
}

// Writes `files` (name -> text) under dir/src-<stem>; returns that folder.
export function writeSources(dir, stem, files) {
  const src = join(dir, `src-${stem}`);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(join(src, name, '..'), { recursive: true });
    writeFileSync(join(src, name), text);
  }
  return src;
}

// Zips `files` (name -> text), written by writeSources, as dir/<stem>.zip (zipArgs
// before the archive name, e.g. ['-P', 'pw']). Returns the archive's path.
export function makeZip(dir, stem, files, zipArgs = []) {
  const archive = join(dir, `${stem}.zip`);
  execFileSync('zip', ['-qr', ...zipArgs, archive, '.'], { cwd: writeSources(dir, stem, files) });
  return archive;
}

// The same with 7zz: `name` is the archive's file name (its type follows it), `args` go before it
// (['-psecret', '-mhe=on'], ['-v20k'] for volumes). Returns the path of the archive as named.
export function make7zz(dir, name, files, args = []) {
  const archive = join(dir, name);
  execFileSync('7zz', ['a', '-bd', '-bso0', ...args, archive, '.'], { cwd: writeSources(dir, name.replace(/\W/g, '_'), files) });
  return archive;
}

// Writes each archive with python's zipfile from [name, text] pairs in order; a name ending in "/"
// is a folder entry.
export function pythonZips(archives) {
  execFileSync('python3', ['-W', 'ignore', '-c', `
import json, sys, zipfile
for archive, members in json.loads(sys.argv[1]):
    with zipfile.ZipFile(archive, 'w') as z:
        for name, text in members: z.writestr(name, text)
`, JSON.stringify(archives)]);
}

// Whether `text` was extracted as `name` from the archive `stem` next to it (into the archive's
// smart folder or beside it, renamed or not).
export function extractedAs(work, stem, name, text) {
  const dot = name.lastIndexOf('.');
  const renamed = `${name.slice(0, dot)} (1)${name.slice(dot)}`;
  return [work, join(work, stem)].some((dir) => [name, renamed].some((n) => {
    const out = join(dir, n);
    return existsSync(out) && readFileSync(out, 'utf8') === text;
  }));
}

export const rowNames = (page) => page.$$eval('#qv-list-body .qv-row .qv-name', (r) => r.map((x) => x.textContent).sort());

// ---- steps in the page ----------------------------------------------------------------------

export const statusText = (page) => page.textContent('#qv-status-msg');

export async function fileMenu(page, label) {
  await page.click('.qv-menu[data-menu="file"]');
  await page.locator('.qv-ctx .qv-mi', { hasText: label }).click();
}

export async function openWithCtrlO(page) {
  await page.keyboard.press('Control+O');
  await page.waitForFunction(() => document.getElementById('qv-view-browse').classList.contains('active') &&
    !document.querySelector('#qv-dlg-progress:not([hidden])'));
}

// Waits for the end of a batch (its status) and answers each password dialog on the way from
// `passwords` (a text is typed and confirmed, null cancels). Returns the final status and how many
// password dialogs were shown.
export async function finishBatch(page, passwords = []) {
  let asked = 0;
  for (;;) {
    const state = await page.waitForFunction(() => {
      if (!document.getElementById('qv-dlg-password').hidden) return 'password';
      const text = document.getElementById('qv-status-msg').textContent;
      return /^批量(解压|测试)完成/.test(text) ? 'done' : false;
    }).then((h) => h.jsonValue());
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
