// Outside text (names, comments, messages, paths) reaches the page only as text: no page script
// may parse markup from a string.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const pageDir = join(dirname(fileURLToPath(import.meta.url)), '../../page');
const scripts = [
  ...readdirSync(pageDir).filter((n) => n.endsWith('.js')),
  ...readdirSync(join(pageDir, 'app')).filter((n) => n.endsWith('.js')).map((n) => `app/${n}`),
];

test('no page script parses markup from a string', () => {
  assert.ok(scripts.length > 4);
  for (const name of scripts) {
    const source = readFileSync(join(pageDir, name), 'utf8');
    for (const sink of ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write', 'DOMParser', 'createContextualFragment']) {
      assert.ok(!source.includes(sink), `${name} uses ${sink}`);
    }
  }
});
