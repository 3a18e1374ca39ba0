// The archive tree model: rows, folder sets and selections derived from a flat entry list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = resolve(process.env.QV_PAGE_DIR || join(here, '../../page'));
const T = createRequire(import.meta.url)(join(pageDir, 'archive-tree.js'));

const E = (...names) => names.map((name) => ({ name, isDir: name.endsWith('/') }));
const rows = (list) => list.map((r) => [r.key, r.disp, r.depth, r.e ? r.i : null]);
const all = (entries) => new Set(T.directoryPaths(entries));

test('path helpers', () => {
  const cases = [
    ['cleanPath', ['a/b//'], 'a/b'], ['cleanPath', [undefined], ''], ['cleanPath', [null], ''],
    ['parentPath', ['a/b/c'], 'a/b'], ['parentPath', ['a/b/'], 'a'], ['parentPath', ['a'], ''],
    ['ancestorPaths', ['a/b/c'], ['a', 'a/b', 'a/b/c']], ['ancestorPaths', ['a/b/'], ['a', 'a/b']],
    ['ancestorPaths', [''], []],
  ];
  for (const [fn, args, want] of cases) assert.deepEqual(T[fn](...args), want, `${fn}(${args})`);
});

test('flattenTree: implied and explicit folders, expansion, depth', () => {
  const cases = [
    // Implied folders only: one root row without an entry; expanding shows the subfolder first.
    [E('a/b/c.txt', 'a/d.txt'), [], [['d:a', 'a', 0, null]]],
    [E('a/b/c.txt', 'a/d.txt'), ['a'], [['d:a', 'a', 0, null], ['d:a/b', 'b', 1, null], ['e:1', 'd.txt', 1, 1]]],
    [E('a/b/c.txt', 'a/d.txt'), ['a', 'a/b'],
      [['d:a', 'a', 0, null], ['d:a/b', 'b', 1, null], ['e:0', 'c.txt', 2, 0], ['e:1', 'd.txt', 1, 1]]],
    // An explicit folder entry gives the folder row its entry; a later one of the same folder wins.
    [E('a/', 'a/x'), [], [['d:a', 'a', 0, 0]]],
    [E('a/x', 'a/', 'a//'), [], [['d:a', 'a', 0, 2]]],
    // Subfolders in the order first met, then files in list order; expanded a folder not shown
    // changes nothing.
    [E('z.txt', 'b/1', 'a/1', 'y.txt'), ['c'], [['d:b', 'b', 0, null], ['d:a', 'a', 0, null], ['e:0', 'z.txt', 0, 0], ['e:3', 'y.txt', 0, 3]]],
    // Empty names and the bare separator make no row.
    [E('', '/', 'f'), [], [['e:2', 'f', 0, 2]]],
    [[], ['a'], []],
  ];
  for (const [entries, expanded, want] of cases) {
    assert.deepEqual(rows(T.flattenTree(entries, new Set(expanded))), want, JSON.stringify([entries, expanded]));
  }
  // Expanded folders may also come as an array.
  assert.equal(T.flattenTree(E('a/x'), ['a']).length, 2);
});

test('flattenTree sorts every folder with the given order', () => {
  const entries = E('b.txt', 'a.txt', 'd/2', 'd/1', 'c/x');
  const byDisp = (items) => [...items].sort((x, y) => (x.disp < y.disp ? -1 : 1));
  assert.deepEqual(T.flattenTree(entries, new Set(['d']), byDisp).map((r) => r.disp),
    ['a.txt', 'b.txt', 'c', 'd', '1', '2']);
});

test('directoryPaths: every prefix of folders, all but the last segment of files', () => {
  assert.deepEqual([...all(E('a/b/c.txt', 'a/d.txt'))].sort(), ['a', 'a/b']);
  assert.deepEqual([...all(E('x/', 'y//z/', 'f'))].sort(), ['x', 'y', 'y/z']);
  assert.deepEqual([...all([])], []);
});

test('indicesForKeys', () => {
  const entries = E('a/', 'a/x', 'a/b/c.txt', 'ab/x', 'e.txt', 'e2', 'f', 'g', 'h', 'i');
  const cases = [
    [['d:a'], [0, 1, 2]],
    [['d:a/'], [0, 1, 2]],
    [['e:99'], []],
    [['e:4', 'd:a', 'e:1'], [4, 0, 1, 2]],
    [['d:a/b', 'd:a'], [2, 0, 1]],
    [['e:1', 'e:1', 'e:-1', 'e:1.5', 'e:', 'x:1', 7], [1]],
    [['d:nothing'], []],
    // A folder takes its own records, not a file of its name.
    [['d:e2'], []],
  ];
  for (const [keys, want] of cases) assert.deepEqual(T.indicesForKeys(entries, keys), want, keys.join(' '));
  const ff = E('x/', 'x/in.txt', 'x', 't/', 'x/');
  assert.deepEqual(T.indicesForKeys(ff, ['d:x']), [0, 1, 4]);
  assert.deepEqual(T.indicesForKeys(ff, ['e:2']), [2]);
  assert.deepEqual(T.indicesForKeys(entries, new Set(['e:9'])), [9]);
});

test('a large list indexes once and walks in one pass', () => {
  const entries = [];
  for (let i = 0; i < 20000; i++) entries.push({ name: `d${i % 10}/s${i % 7}/f${i}.txt`, isDir: false });
  const dirs = T.directoryPaths(entries);
  const open = T.flattenTree(entries, dirs);
  assert.equal(open.length, 20000 + 10 + 70);
  assert.equal(T.indicesForKeys(entries, ['d:d3']).length, 2000);
});

// Names as shown: control and direction characters are written out, so that no name looks like
// another; a backslash is doubled where "u" follows it on screen.
test('shownName writes out control and direction characters', () => {
  const cases = [
    ['plain.txt', 'plain.txt'],
    ['文件 名.txt', '文件 名.txt'],
    ['report\u202Egpj.exe', 'report\\u202Egpj.exe'],
    ['new\nline.txt', 'new\\u000Aline.txt'],
    ['tab\there', 'tab\\u0009here'],
    ['bell\u0007.txt', 'bell\\u0007.txt'],
    ['nul\u0000', 'nul\\u0000'],
    ['del\u007F c1\u0080\u0085\u009F', 'del\\u007F c1\\u0080\\u0085\\u009F'],
    ['\u202A\u202B\u202C\u202D', '\\u202A\\u202B\\u202C\\u202D'],
    ['\u2066ltr\u2069 \u2067rtl\u2068', '\\u2066ltr\\u2069 \\u2067rtl\\u2068'],
    ['marks\u200E\u200F\u061C', 'marks\\u200E\\u200F\\u061C'],
    // Neighbours of what is written out stay as they are.
    ['\u00A1\u2027\u2030\u2070\u034E\u3163\u3165\u2801', '\u00A1\u2027\u2030\u2070\u034E\u3163\u3165\u2801'],
    // A backslash stays single unless "u" follows it on screen.
    ['a\\b', 'a\\b'],
    ['end\\', 'end\\'],
    ['spelt\\u202E', 'spelt\\\\u202E'],
    ['before\\\u202E', 'before\\\\\\u202E'],
  ];
  for (const [name, shown] of cases) assert.equal(T.shownName(name), shown, JSON.stringify(name));
  // No two of them show alike.
  assert.equal(new Set(cases.map(([name]) => T.shownName(name))).size, cases.length);
  // Shown in pieces, a backslash ending a piece looks at what follows it.
  assert.equal(T.shownName('a\\', 'u') + 'u', T.shownName('a\\u'));
  assert.equal(T.shownName('a\\', '\u202E') + T.shownName('\u202E'), T.shownName('a\\\u202E'));
  assert.equal(T.shownName(undefined), '');
  assert.equal(T.shownName(null), '');
});

// Characters that draw as nothing or as a blank, and blanks where they would not be seen.
test('shownName writes out invisible characters and blanks that would not be seen', () => {
  const cases = [
    ['invoice.pdf', 'invoice.pdf'],
    ['invoice\u200B.pdf', 'invoice\\u200B.pdf'],
    ['invoice\uFEFF.pdf', 'invoice\\uFEFF.pdf'],
    ['invoice\u2060.pdf', 'invoice\\u2060.pdf'],
    ['invoice\u00AD.pdf', 'invoice\\u00AD.pdf'],
    ['invoice\u3164.pdf', 'invoice\\u3164.pdf'],
    ['\u115F\u1160\uFFA0', '\\u115F\\u1160\\uFFA0'],
    ['line\u2028para\u2029', 'line\\u2028para\\u2029'],
    ['zw\u200C\u200D\u2061\u2064\u206F\u180E', 'zw\\u200C\\u200D\\u2061\\u2064\\u206F\\u180E'],
    ['x\u034F\uFE00\uFE0F.txt', 'x\\u034F\\uFE00\\uFE0F.txt'],
    ['tag\u{E0041}\u{E0100}', 'tag\\u{E0041}\\u{E0100}'],
    ['nb\u00A0sp hair\u200Athin\u2009\u202F\u205F\u1680\u2800', 'nb\\u00A0sp hair\\u200Athin\\u2009\\u202F\\u205F\\u1680\\u2800'],
    // Blanks: one between other characters shows; a run, the edges and a name of blanks do not.
    ['a b.txt', 'a b.txt'],
    ['a  b.txt', 'a \\u0020b.txt'],
    ['a   b.txt', 'a \\u0020\\u0020b.txt'],
    [' lead.txt', '\\u0020lead.txt'],
    ['trail.txt ', 'trail.txt\\u0020'],
    ['   ', '\\u0020\\u0020\\u0020'],
    ['全角\u3000空格', '全角\u3000空格'],
    ['\u3000全角', '\\u3000全角'],
    ['「 a」', '「\\u0020a」'],
    ['a ：', 'a\\u0020：'],
    // Outside a frame a blank is the message's own.
    ['↔ 「x」 ok', '↔ 「x」 ok'],
    // Joiners and selectors that change what is drawn stay.
    ['\u2764\uFE0F.txt', '\u2764\uFE0F.txt'],
    ['\u{1F468}\u200D\u{1F4BB}.png', '\u{1F468}\u200D\u{1F4BB}.png'],
    ['\u{1F44B}\u{1F3FD}\u200D\u{1F4BB}', '\u{1F44B}\u{1F3FD}\u200D\u{1F4BB}'],
    ['1\uFE0F\u20E3', '1\uFE0F\u20E3'],
    ['\u{1F468}\u200D.png', '\u{1F468}\\u200D.png'],
    // A backslash before an escaped blank is doubled.
    ['a\\ ', 'a\\\\\\u0020'],
  ];
  for (const [name, shown] of cases) assert.equal(T.shownName(name), shown, JSON.stringify(name));
  assert.equal(new Set(cases.map(([name]) => T.shownName(name))).size, cases.length);
  // Look-alikes of one name all show differently.
  const alike = ['invoice.pdf', 'invoice\u200B.pdf', 'invoice\uFEFF.pdf', 'invoice\u2060.pdf', 'invoice\u00AD.pdf',
    'invoice\u3164.pdf', 'invoice\u2028.pdf', 'invoice .pdf', 'invoice\u00A0.pdf', 'invoice.pdf ', ' invoice.pdf'];
  assert.equal(new Set(alike.map((n) => T.shownName(n))).size, alike.length);
});

test('shownPieces cuts the shown text where the name is cut, each piece knowing its neighbours', () => {
  const cases = [
    ['ab  cd', [2, 3], ['ab', ' ', '\\u0020cd']],
    [' lead', [1], ['\\u0020', 'lead']],
    ['x\u200By', [1, 2], ['x', '\\u200B', 'y']],
    ['a\\u', [2], ['a\\\\', 'u']],
    ['plain', [0, 2, 5, 9], ['', 'pl', 'ain', '', '']],
    ['x\u200B', [0, 1, 2], ['', 'x', '\\u200B', '']],
    ['\u{1F600}\u200Bz', [2], ['\u{1F600}', '\\u200Bz']],
  ];
  for (const [text, cuts, pieces] of cases) assert.deepEqual(T.shownPieces(text, cuts), pieces, JSON.stringify(text));
  // The pieces together are the name as shown whole.
  for (const [text, cuts] of cases) assert.equal(T.shownPieces(text, cuts).join(''), T.shownName(text));
});
