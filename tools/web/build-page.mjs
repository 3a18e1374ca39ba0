// Prepares the page files for embedding: copies page/ to the output folder, joins the parts of
// page/app/ into app.js, and fills in the icon sprite of index.html and the icon table of app.js
// from the Lucide icon set installed by npm.
//   node build-page.mjs PAGE_DIR OUT_DIR
import { readFileSync, writeFileSync, mkdirSync, readdirSync, copyFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const [pageDir, outDir] = process.argv.slice(2);
if (!pageDir || !outDir) {
  console.error('usage: node build-page.mjs PAGE_DIR OUT_DIR');
  process.exit(2);
}

const here = dirname(fileURLToPath(import.meta.url));
const iconDir = join(here, 'node_modules/lucide-static/icons');

// The drawing elements of one Lucide icon as [tag, attributes] pairs.
function iconNodes(name) {
  let svg;
  try {
    svg = readFileSync(join(iconDir, `${name}.svg`), 'utf8');
  } catch (e) {
    console.error(`build-page: Lucide icon "${name}" is missing (run scripts/bootstrap): ${e.message}`);
    process.exit(1);
  }
  const nodes = [];
  for (const m of svg.matchAll(/<(path|circle|rect|line|polyline|polygon|ellipse)\b([^>]*?)\/?>/g)) {
    const attrs = {};
    for (const a of m[2].matchAll(/([a-zA-Z][\w-]*)="([^"]*)"/g)) attrs[a[1]] = a[2];
    nodes.push([m[1], attrs]);
  }
  if (!nodes.length) {
    console.error(`build-page: Lucide icon "${name}" has no drawing`);
    process.exit(1);
  }
  return nodes;
}

// Page icon name -> Lucide icon. The restore glyph is Lucide's pair of overlapping squares.
const ICONS = {
  'i-minus': 'minus', 'i-square': 'square', 'i-x': 'x', 'i-house': 'house', 'i-moon': 'moon',
  'i-sun': 'sun', 'i-settings': 'settings', 'i-package': 'package', 'i-folder-open': 'folder-open',
  'i-folder-plus': 'folder-plus', 'i-folder': 'folder', 'i-file': 'file',
  'i-file-archive': 'file-archive', 'i-file-text': 'file-text', 'i-file-code': 'file-code',
  'i-file-type': 'file-type', 'i-file-clock': 'file-clock', 'i-plus': 'plus',
  'i-download': 'download', 'i-image': 'image', 'i-film': 'film', 'i-lock': 'lock',
  'i-clock': 'clock', 'i-music': 'music', 'i-panel-right': 'panel-right',
  'i-circle-check': 'circle-check', 'i-scissors': 'scissors', 'i-ellipsis': 'ellipsis',
  'i-save': 'save', 'i-corner-up-left': 'corner-up-left', 'i-hard-drive': 'hard-drive',
  'i-search': 'search', 'i-trash-2': 'trash-2', 'i-square-pen': 'square-pen',
  'i-clipboard': 'clipboard', 'i-copy': 'copy', 'i-check': 'check',
  'i-flip-horizontal': 'flip-horizontal', 'i-circle-x': 'circle-x', 'i-columns-3': 'columns-3',
  'i-list': 'list', 'i-type': 'type', 'i-shield': 'shield', 'i-plug': 'plug',
  'i-palette': 'palette', 'i-info': 'info', 'i-refresh-cw': 'refresh-cw', 'i-power': 'power',
  'i-keyboard': 'keyboard', 'i-message-square': 'message-square',
  'i-arrow-left-right': 'arrow-left-right', 'i-wrench': 'wrench',
  'i-external-link': 'external-link', 'i-arrow-up': 'arrow-up', 'i-chevron-right': 'chevron-right',
  'i-circle-alert': 'circle-alert', 'i-circle-help': 'circle-help',
  'i-trending-down': 'trending-down', 'i-restore': 'copy',
};

const escapeAttr = (v) => String(v).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
const table = {};
const symbols = [];
for (const [id, lucide] of Object.entries(ICONS)) {
  const node = iconNodes(lucide);
  table[id.slice(2)] = node;
  const inner = node.map(([tag, attrs]) =>
    `<${tag} ${Object.entries(attrs).map(([k, v]) => `${k}="${escapeAttr(v)}"`).join(' ')}/>`).join('');
  symbols.push(`<symbol id="${id}" viewBox="0 0 24 24">${inner}</symbol>`);
}
const sprite = '<svg class="qv-sprite" xmlns="http://www.w3.org/2000/svg" aria-hidden="true" ' +
  'fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">' +
  symbols.join('') + '</svg>';

function fill(text, marker, value, file) {
  if (!text.includes(marker)) {
    console.error(`build-page: ${file} lacks its marker ${marker}`);
    process.exit(1);
  }
  return text.split(marker).join(value);
}

// app.js is written as parts by concern; they share one closure, joined in the order of their
// file names (the numeric prefixes), so each part sees every other part's functions and state.
function joinAppParts() {
  const partDir = join(pageDir, 'app');
  const parts = readdirSync(partDir).filter((n) => n.endsWith('.js')).sort();
  if (!parts.length) {
    console.error(`build-page: ${partDir} holds no parts`);
    process.exit(1);
  }
  const body = parts.map((n) => `// ---- ${n}\n` + readFileSync(join(partDir, n), 'utf8')).join('\n');
  return "// Quarvel page script. It runs once and leaves one global, window.qv.\n" +
    "(function () {\n'use strict';\n\n" + body + '\n})();\n';
}

mkdirSync(outDir, { recursive: true });
for (const name of readdirSync(pageDir)) {
  const from = join(pageDir, name);
  const to = join(outDir, name);
  if (name === 'app') continue;
  if (name === 'index.html') {
    writeFileSync(to, fill(readFileSync(from, 'utf8'), '<!--QV_ICON_SPRITE-->', sprite, name));
  } else {
    copyFileSync(from, to);
  }
}
writeFileSync(join(outDir, 'app.js'), fill(joinAppParts(), '/*QV_ICON_TABLE*/{}', JSON.stringify(table), 'app.js'));
