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
