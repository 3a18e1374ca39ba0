// Volume sizes and volume names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const sourceDir = resolve(here, '../..');
const pageDir = resolve(process.env.QV_PAGE_DIR || join(sourceDir, 'page'));
const P = createRequire(import.meta.url)(join(pageDir, 'archive-split.js'));

test('parseSizeBytes', () => {
  const cases = [
    ['100K', false, 102400], ['100k', false, 102400], ['100 KB', false, 102400], ['1.5m', false, 1572864],
    ['100', false, 104857600], [100, false, 104857600], ['  2 GB  ', false, 2147483648], ['1g', false, 1073741824],
    ['0.1M', false, 104858], ['100.5K', false, 102912], ['500Kb', false, 512000],
    ['99K', false, null], ['0x10', false, null], ['1e3', false, null], ['-5M', false, null], ['+5M', false, null],
    ['5 T', false, null], ['5MBs', false, null], ['.5M', false, null], ['5.M', false, null], ['1 2M', false, null],
    ['', false, null], ['   ', false, null], [null, false, null], [undefined, false, null], [{}, false, null],
    [true, false, null], [NaN, false, null], [Infinity, false, null], [1e21, false, null],
    ['99999999999999G', false, null],
    ['0', false, null], ['0', true, 0], [0, true, 0], ['0K', true, 0], ['1K', true, null], ['99.9K', true, null],
    ['100K', true, 102400], ['-0', true, null],
  ];
  for (const [value, allowZero, want] of cases) {
    assert.equal(P.parseSizeBytes(value, allowZero), want, `parseSizeBytes(${JSON.stringify(value)}, ${allowZero})`);
  }
});

test('formatSizeBytes', () => {
  const cases = [
    [104857600, '100M'], [1073741824, '1G'], [512000, '500K'], [1610612736, '1536M'], [3 * 1073741824, '3G'],
    [102912, '100.5K'], [104858, '102.400390625K'], [1, '0.0009765625K'],
    [0, '0'], [-5, '0'], [NaN, '0'], [Infinity, '0'], [undefined, '0'],
  ];
  for (const [bytes, want] of cases) assert.equal(P.formatSizeBytes(bytes), want, `formatSizeBytes(${bytes})`);
});

test('a formatted size reads back as the same byte count', () => {
  for (const b of [102400, 102912, 104858, 1572864, 1610612736, 2 ** 40 + 1024, 2 ** 40 + 1, 123456789]) {
    assert.equal(P.parseSizeBytes(P.formatSizeBytes(b)), b, `round trip of ${b}`);
  }
});

test('volume names', () => {
  const cases = [
    ['firstPartPath', ['/d/a.zip', 102400, false], '/d/a.zip.001'],
    ['firstPartPath', ['/d/a.zip', 102400, true], '/d/a.zip'],
    ['firstPartPath', ['/d/a.zip', 0, false], '/d/a.zip'],
    ['conflictTargets', ['/d/a.7z'], ['/d/a.7z', '/d/a.7z.001']],
    ['isVolumePartName', ['a.zip.001'], true], ['isVolumePartName', ['/x/a.7z.1000'], true],
    ['isVolumePartName', ['a.7z.12'], false], ['isVolumePartName', ['.001'], false],
    ['isVolumePartName', ['/x/.001'], false], ['isVolumePartName', ['a.zip.0a1'], false], ['isVolumePartName', ['a.zip'], false],
    ['splitPartName', ['a.zip', 1], 'a.zip.001'], ['splitPartName', ['a.zip', 42], 'a.zip.042'],
    ['splitPartName', ['a.zip', 1000], 'a.zip.1000'], ['splitPartName', ['a.zip', 0], 'a.zip.001'],
    ['splitPartName', ['a.zip', 2.5], 'a.zip.001'],
    ['partCount', [250 * 1048576, 100 * 1048576], 3], ['partCount', [100, 100], 1], ['partCount', [0, 100], 0],
    ['partCount', [100, 0], 0], ['partCount', [NaN, 100], 0], ['partCount', [100, Infinity], 0],
    ['splitTargets', ['a.zip', 3], ['a.zip.001', 'a.zip.002', 'a.zip.003']], ['splitTargets', ['a.zip', 0], []],
    ['splitTargets', ['a.zip', 1.5], []],
  ];
  for (const [fn, args, want] of cases) assert.deepEqual(P[fn](...args), want, `${fn}(${JSON.stringify(args)})`);
});

test('uniqueCandidates', () => {
  const all = P.uniqueCandidates('/d/a.zip');
  assert.equal(all.length, 9999);
  assert.equal(all[0], '/d/a (1).zip');
  assert.equal(all.at(-1), '/d/a (9999).zip');
  const cases = [
    ['/d/x.tar.gz', 2, ['/d/x.tar (1).gz', '/d/x.tar (2).gz']],
    ['/d/.hidden', 1, ['/d/.hidden (1)']],
    ['plain', 1, ['plain (1)']],
    // A backslash is an ordinary name character here.
    ['/d/a\\b.zip', 1, ['/d/a\\b (1).zip']],
    ['/d.x/name', 1, ['/d.x/name (1)']],
  ];
  for (const [out, limit, want] of cases) assert.deepEqual(P.uniqueCandidates(out, limit), want, out);
  assert.equal(P.uniqueCandidates('/d/a.zip', 0).length, 9999);
  assert.equal(P.uniqueCandidates('/d/a.zip', -3).length, 9999);
});

test('the page and the bridge agree on the smallest volume', () => {
  const header = readFileSync(join(sourceDir, 'src/app/bridge/commands.h'), 'utf8');
  const m = /MIN_SPLIT_BYTES\s*=\s*([\d']+)/.exec(header);
  assert.ok(m, 'MIN_SPLIT_BYTES not found in the bridge');
  assert.equal(P.MIN_VOLUME_BYTES, Number(m[1].replace(/'/g, '')));
  assert.equal(P.parseSizeBytes(P.MIN_VOLUME_BYTES / 1024 + 'K'), P.MIN_VOLUME_BYTES);
  assert.equal(P.parseSizeBytes((P.MIN_VOLUME_BYTES - 1) / 1024 + 'K'), null);
  // The page's script takes the bound from the module instead of keeping a copy.
  const parts = readdirSync(join(sourceDir, 'page/app')).filter((f) => f.endsWith('.js'));
  const copies = parts.filter((f) => /MIN_VOLUME_BYTES\s*=\s*\d/.test(readFileSync(join(sourceDir, 'page/app', f), 'utf8')));
  assert.deepEqual(copies, []);
});
