// The page's modules have no dependencies: each registers its global and exports itself where a
// module system is present.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = resolve(process.env.QV_PAGE_DIR || join(here, '../../page'));
const require = createRequire(import.meta.url);

const MODULES = [
  ['archive-tree.js', 'QuarvelTree'],
  ['archive-doc.js', 'QuarvelDoc'],
  ['archive-split.js', 'QuarvelSplit'],
];

for (const [file, global] of MODULES) {
  test(`${file} registers ${global} on the global object`, () => {
    const context = vm.createContext({});
    vm.runInContext(readFileSync(join(pageDir, file), 'utf8'), context, { filename: file });
    assert.equal(typeof context[global], 'object');
    assert.ok(context[global] !== null);
  });

  test(`${file} exports ${global} to a module system`, () => {
    const exported = require(join(pageDir, file));
    assert.equal(typeof exported, 'object');
    assert.equal(globalThis[global], exported);
  });
}
