// The document model: staged edits, their change count and the edit operations a save sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = resolve(process.env.QV_PAGE_DIR || join(here, '../../page'));
const D = createRequire(import.meta.url)(join(pageDir, 'archive-doc.js'));

const opened = (...names) => D.physicalDoc({
  path: '/t/a.zip', format: 'zip',
  entries: names.map((name) => ({ name, isDir: name.endsWith('/'), size: 1, packed: 1 })),
});
const at = (doc, path) => doc.items.find((it) => it.path === path && !it.deleted);
const paths = (doc) => doc.items.filter((it) => !it.deleted).map((it) => it.path);
const folders = (doc) => {
  const set = new Set();
  for (const it of doc.items) {
    if (it.deleted) continue;
    const segs = it.path.split('/');
    for (let k = 1; k <= (it.isDir ? segs.length : segs.length - 1); k++) set.add(segs.slice(0, k).join('/'));
  }
  return set;
};

test('documents: opened archives are read-only unless ZIP or 7z; new ones start dirty', () => {
  for (const [format, readonly] of [['zip', false], ['7z', false], ['rar', true], ['tar.gz', true]]) {
    const doc = D.physicalDoc({ path: '/a', format, entries: [] });
    assert.equal(doc.readonly, readonly, format);
    assert.equal(doc.format, format.toUpperCase());
  }
  assert.equal(D.physicalDoc({ path: '/a.zip.001', format: 'zip', entries: [], isVolume: true }).readonly, true);
  const v = D.virtualDoc('7z');
  assert.deepEqual([v.kind, v.format, v.dirty, v.readonly, D.changeCount(v), D.dirtyCount(v)], ['virtual', '7Z', true, false, 0, 0]);
  const doc = opened('d/', 'd/x.txt');
  assert.deepEqual(doc.items.map((it) => [it.key, it.path, it.i, it.backing]), [['a0', 'd', 0, 'archive'], ['a1', 'd/x.txt', 1, 'archive']]);
  assert.equal(D.changeCount(null), 0);
});

test('deriveOps: deletions first, then renames and additions in item order; change counts', () => {
  const doc = opened('keep.txt', 'gone.txt', 'old.txt', 'both.txt');
  doc.items[1].deleted = true;
  assert.ok(D.renamePath(doc.items, doc.items[2], 'new.txt'));
  // Renamed and then deleted: only the delete goes out.
  assert.ok(D.renamePath(doc.items, doc.items[3], 'moved/both.txt'));
  doc.items[3].deleted = true;
  doc.items.push(D.diskItem('/home/u/add.bin', 'dir/add.bin', { size: 3 }));
  doc.items.push(D.virtualItem('empty'));
  assert.deepEqual(D.deriveOps(doc.items), [
    { op: 'delete', indices: [1, 3] },
    { op: 'rename', index: 2, path: 'new.txt' },
    { op: 'add_file', src: '/home/u/add.bin', target: 'dir/add.bin' },
    { op: 'add_dir', path: 'empty' },
  ]);
  assert.equal(D.changeCount(doc), 5);
  assert.equal(D.dirtyCount(doc), 0);  // not marked dirty
  doc.dirty = true;
  assert.equal(D.dirtyCount(doc), 5);
  // Renaming back to the first path takes it out of the count.
  assert.ok(D.renamePath(doc.items, doc.items[2], 'old.txt'));
  assert.equal(D.changeCount(doc), 4);
  // A changed output path and a changed comment count once each.
  doc.path = '/t/b.zip';
  doc.comment = 'x'; doc.savedComment = '';
  assert.equal(D.changeCount(doc), 6);
  D.syncSaved(doc);
  assert.deepEqual([doc.savedPath, doc.savedComment, D.changeCount(doc)], ['/t/b.zip', 'x', 4]);
  assert.deepEqual(D.deriveOps(opened('a').items), []);
});

test('deriveOps: an entry renamed inside a renamed folder is renamed before its folder, which would carry it', () => {
  // The engine gives a folder's contents the folder's new prefix unless an earlier rename named
  // them; the last case moves a file out of the renamed folder.
  const cases = [
    [['P/', 'P/a.txt', 'P/y/', 'P/y/c.txt'], [['P/a.txt', 'P/x.txt'], ['P/y', 'P/z'], ['P', 'Q']],
      [[3, 'Q/z/c.txt'], [1, 'Q/x.txt'], [2, 'Q/z'], [0, 'Q']]],
    [['P/', 'P/a.txt'], [['P/a.txt', 'a.txt'], ['P', 'Q']], [[1, 'a.txt'], [0, 'Q']]],
  ];
  for (const [names, renames, want] of cases) {
    const doc = opened(...names);
    for (const [from, to] of renames) assert.ok(D.renamePath(doc.items, at(doc, from), to), from);
    assert.deepEqual(D.deriveOps(doc.items).map((o) => [o.index, o.path]), want, names.join(' '));
  }
});

test('the example of three changes: a delete, a rename and an added file', () => {
  const doc = opened('a.txt', 'b.txt');
  doc.items[0].deleted = true;
  D.renamePath(doc.items, doc.items[1], 'c.txt');
  doc.items.push(D.diskItem('/x/d.txt', 'd.txt'));
  assert.deepEqual(D.deriveOps(doc.items).map((o) => o.op), ['delete', 'rename', 'add_file']);
  assert.equal(D.changeCount(doc), 3);
});

test('commentChange', () => {
  const cases = [[undefined, undefined, null], ['a', 'a', null], ['b', 'a', { comment: 'b' }], ['', 'a', { comment: null }]];
  for (const [comment, savedComment, want] of cases) {
    const doc = opened();
    if (comment !== undefined) Object.assign(doc, { comment, savedComment });
    assert.deepEqual(D.commentChange(doc), want, String(comment));
  }
});

test('renamePath: folders carry their contents; every moved path is checked against what stays', () => {
  const cases = [
    // [names, from, to, ok, paths after]
    [['a/', 'a/x', 'b'], 'a', 'c', true, ['c', 'c/x', 'b']],
    [['a/', 'a/x', 'b'], 'a', 'b', false, ['a', 'a/x', 'b']],
    [['a/', 'a/x', 'b'], 'a', 'a', true, ['a', 'a/x', 'b']],
    [['a/', 'a/x', 'b'], 'a', '', true, ['a', 'a/x', 'b']],
    [['a/', 'a/x', 'b'], 'b', 'c//', true, ['a', 'a/x', 'c']],
    // The folder's name is free, but a descendant would meet an entry under an implied folder.
    [['a/', 'a/f', 'x/f'], 'a', 'x', false, ['a', 'a/f', 'x/f']],
    [['a/', 'a/f', 'x/g'], 'a', 'x', true, ['x', 'x/f', 'x/g']],
  ];
  for (const [names, from, to, ok, after] of cases) {
    const doc = opened(...names);
    assert.equal(D.renamePath(doc.items, at(doc, from), to), ok, `${from} -> ${to}`);
    assert.deepEqual(paths(doc), after, `${from} -> ${to}`);
  }
  // A folder renamed beside a file of its name leaves the file.
  const ff = opened('x/', 'x/in', 'x');
  assert.ok(D.renamePath(ff.items, ff.items[0], 'y'));
  assert.deepEqual(paths(ff), ['y', 'y/in', 'x']);
  // A deleted item does not block its name.
  const doc = opened('a', 'b');
  doc.items[1].deleted = true;
  assert.ok(D.renamePath(doc.items, doc.items[0], 'b'));
  // Virtual items get their key renewed.
  const v = D.virtualItem('n');
  const items = [v];
  D.renamePath(items, v, 'm');
  assert.equal(v.key, 'vm');
});

test('evictAt: what sits at an added name is deleted (archive) or dropped (the rest)', () => {
  const cases = [
    // [names, extra disk items, target, adding folder, live paths after, deleted indices]
    [['a.txt', 'b.txt'], [], 'a.txt', false, ['b.txt'], [0]],
    // A file takes the place of a file of its name alone; a folder of that name stays.
    [['d/', 'd/x', 'dx'], [], 'd', false, ['d', 'd/x', 'dx'], []],
    [['x/', 'x/in', 'x'], [], 'x', false, ['x', 'x/in'], [2]],
    [['x/', 'x/in', 'x'], [], 'x', true, [], [0, 1, 2]],
    [['d/x', 'dx'], [], 'd', true, ['dx'], [0]],
    [['d/x'], [], 'd', false, ['d/x'], []],
    [['k'], [['/s/k', 'n']], 'n', false, ['k'], []],
  ];
  for (const [names, disk, target, folder, after, deleted] of cases) {
    const doc = opened(...names);
    for (const [src, path] of disk) doc.items.push(D.diskItem(src, path));
    doc.items = D.evictAt(doc.items, target, folder);
    assert.deepEqual(paths(doc), after, target);
    assert.deepEqual(doc.items.filter((it) => it.deleted).map((it) => it.i), deleted, target);
  }
});

test('fileOverFolder and storedPath: a file added at a folder with no file of its name is refused', () => {
  const cases = [
    // [names, target, refused]
    [['x/', 'x/in'], 'x', true],
    [['x/in'], 'x', true],
    [['x/', 'x/in', 'x'], 'x', false],
    [['x'], 'x', false],
    [['xy/in'], 'x', false],
  ];
  for (const [names, target, refused] of cases) assert.equal(D.fileOverFolder(opened(...names).items, target), refused, names.join());
  const doc = opened('x/', 'x/in');
  doc.items.forEach((it) => { it.deleted = true; });
  assert.equal(D.fileOverFolder(doc.items, 'x'), false);
  for (const [name, want] of [['d\\f', 'd/f'], ['a.txt', 'a.txt'], ['\\x\\', 'x'], ['\\', '']]) assert.equal(D.storedPath(name), want, name);
});

test('addClash: an added item meeting one of the other kind is refused, a folder over a file too', () => {
  const cases = [
    // [names, target, adding a folder, refused]
    [['k', 'other'], 'k', true, true],
    [['x/', 'x/in', 'x'], 'x', true, true],
    [['x/', 'x/in'], 'x', true, false],
    [['x/'], 'x', false, true],
    [['x/', 'x/in', 'x'], 'x', false, false],
    [['k'], 'k', false, false],
    [['kk', 'k/in'], 'k', true, false],
  ];
  for (const [names, target, folder, refused] of cases) {
    assert.equal(D.addClash(opened(...names).items, target, folder), refused, `${names.join()} ${folder}`);
  }
  const doc = opened('k');
  doc.items[0].deleted = true;
  assert.equal(D.addClash(doc.items, 'k', true), false);
});

test('storedPath keeps the engine\'s rule for when two names are one entry (the shared table)', () => {
  const table = JSON.parse(readFileSync(join(here, '../support/entry_keys.json'), 'utf8'));
  assert.ok(table.cases.length > 0);
  for (const [name, key] of table.cases) assert.equal(D.storedPath(name), key, name);
});

test('removeTargets: a folder takes its records and what lies under it, never a file of its name', () => {
  const cases = [
    // [names, targets (a number: the item at that index), live paths after]
    [['x/', 'x/in', 'x', 't/'], [{ path: 'x', folder: true }], ['x', 't']],
    [['x/', 'x/in', 'x', 't/'], [2], ['x', 'x/in', 't']],
    [['x/', 'x/in', 'x', 't/'], [{ path: 'x', folder: true }, 2], ['t']],
    [['x/', 'x/', 'x/in', 'x'], [{ path: 'x', folder: true }], ['x']],
    [['x/in', 'x'], ['x'], []],
  ];
  for (const [names, targets, after] of cases) {
    const doc = opened(...names);
    const given = targets.map((t) => (typeof t === 'number' ? { path: doc.items[t].path, item: doc.items[t] } : t));
    doc.items = D.removeTargets(doc.items, given);
    assert.deepEqual(paths(doc), after, JSON.stringify(targets));
  }
});

test('newFolderName: the first free name, ignoring case, implied folders included', () => {
  const cases = [
    [[], '', '新建文件夹'],
    [['新建文件夹/', '新建文件夹 (2)/x'], '', '新建文件夹 (3)'],
    [['p/新建文件夹/', 'p/新建文件夹 (2)/'], 'p', '新建文件夹 (3)'],
    [['p/新建文件夹/'], '', '新建文件夹'],
  ];
  for (const [names, parent, want] of cases) assert.equal(D.newFolderName(opened(...names).items, parent), want, names.join());
  const doc = opened('新建文件夹/');
  doc.items[0].deleted = true;
  assert.equal(D.newFolderName(doc.items, ''), '新建文件夹');
});

test('planMove: refused moves change nothing; items already there are skipped', () => {
  const cases = [
    // [names, moved paths, folder, error or paths after]
    [['a/', 'a/b/', 'a/b/f'], ['a'], 'a/b', '不能把文件夹移到它自己或它的子文件夹里'],
    [['a/', 'f'], ['a'], 'a', '不能把文件夹移到它自己或它的子文件夹里'],
    [['d/', 'd/f', 'f'], ['f'], 'd', '目标位置已存在同名条目：f'],
    [['x/f', 'y/f', 'z/'], ['x/f', 'y/f'], 'z', '目标位置已存在同名条目：f'],
    [['a/', 'a/f', 'x/f'], ['a'], '', ['a', 'a/f', 'x/f']],
    [['m/f', 'x/', 'x/m/f'], ['m'], 'x', '目标位置已存在同名条目：m'],
    [['f'], ['f'], 'nowhere', '目标文件夹不存在'],
    [['d/', 'f', 'g', 'd/h'], ['f', 'g', 'd/h'], 'd', ['d', 'd/f', 'd/g', 'd/h']],
    [['s/t/u', 'd/'], ['s', 's/t'], 'd', ['d/s/t/u', 'd']],
    [['s/t/u', 'd/'], ['s/t/u'], '', ['u', 'd']],
    // Folder x moves without file x, which stays.
    [['x/', 'x/in', 'x', 't/'], [{ path: 'x', folder: true }], 't', ['t/x', 't/x/in', 'x', 't']],
  ];
  for (const [names, moved, folder, want] of cases) {
    const doc = opened(...names);
    const plan = D.planMove(doc.items, moved, folder, folders(doc));
    if (typeof want === 'string') {
      assert.equal(plan.error, want, JSON.stringify(moved));
      assert.deepEqual(paths(doc), names.map((n) => n.replace(/\/$/, '')));
    } else {
      assert.equal(plan.error, undefined, JSON.stringify(moved));
      D.applyPlan(plan);
      assert.deepEqual(paths(doc), want, JSON.stringify(moved));
    }
  }
});

test('batchPlan', () => {
  const t = (...names) => names.map((name) => ({ name, isDir: name.endsWith('/') }));
  const cases = [
    [t('a.txt', 'b.txt'), { prefix: 'x', numbering: true }, ['x01.txt', 'x02.txt']],
    [t('报告 a.txt', 'dir.v1/', '.env'), { find: '.', replace: '_' }, ['报告 a.txt', 'dir_v1', '_env']],
    [t('a.b.c', 'x/y.tar.gz'), { find: 'a', replace: 'A', suffix: '-s' }, ['A.b-s.c', 'y.tAr-s.gz']],
    // Blank results and names the engine cannot hold keep the old name.
    [t('a.txt', 'a'), { find: 'a', replace: '' }, ['.txt', 'a']],
    [t('a', 'b'), { find: 'a', replace: 'x/y' }, ['a', 'b']],
    [t('a', 'b'), { find: 'a', replace: 'x\\y' }, ['a', 'b']],
    [t('a', 'b'), { find: 'a', replace: '..' }, ['a', 'b']],
    [t('a', 'b'), { find: 'a', replace: '.' }, ['a', 'b']],
    [t(...Array.from({ length: 10 }, (_, i) => `f${i}.jpg`)), { numbering: true }, [...Array.from({ length: 9 }, (_, i) => `0${i + 1}.jpg`), '10.jpg']],
  ];
  for (const [targets, rule, want] of cases) assert.deepEqual(D.batchPlan(targets, rule), want, JSON.stringify(rule));
});

test('viewEntries: live items in order, archive indices only for archive items', () => {
  const doc = opened('a', 'b');
  doc.items[0].deleted = true;
  doc.items.push(D.diskItem('/s/c', 'c', { size: 7 }));
  assert.deepEqual(D.viewEntries(doc.items).map((e) => [e.name, e.i, e.src, e.packed]), [['b', 1, null, 1], ['c', -1, '/s/c', 7]]);
});
