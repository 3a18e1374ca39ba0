// Shared by the chromium page tests: the page as the program serves it, in Debian's chromium,
// with a fake host that records every command and answers it from a table, and the screenshots
// kept as test artefacts.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

const sourceDir = process.env.QV_SOURCE_DIR;
const require = createRequire(join(sourceDir, 'tools/web/package.json'));
const { chromium } = require('playwright-core');

export const ORIGIN = 'http://quarvel.test';
export const STARTUP = ['recent_get', 'shell_integrated', 'assoc_get', 'settings_get', 'update_state'];

let served;
let browser;

export async function launch() {
  served = mkdtempSync(join(tmpdir(), 'qv-page-'));
  execFileSync(process.env.QV_PAGE_DUMP, [served]);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-dev-shm-usage', '--no-first-run', '--font-render-hinting=none'],
  });
}

export async function shutdown() {
  if (browser) await browser.close();
  if (served) rmSync(served, { recursive: true, force: true });
}

// The fake host. Answers come from window.__answers (cmd -> result; {__error: {code, message}}
// fails; "__hold" keeps the command pending until the test calls window.__reply) or from
// functions in window.__handlers (cmd -> (msg) => answer), set by the test inside the page;
// window.__delays (cmd -> milliseconds) holds answers back, and held ones may be answered in any order.
function fakeHost({ theme, answers, viaMessage }) {
  if (theme !== undefined) localStorage.setItem('qv_theme', theme);
  window.__sent = [];
  window.__answers = answers;
  window.__handlers = {};
  window.__held = [];
  // Per command: answers sent after this many milliseconds, so they can arrive out of order.
  window.__delays = {};
  // Ids whose answers the page has received, in the order it received them.
  window.__delivered = [];
  const listeners = [];
  const deliver = (msg, answer) => {
    const reply = answer && answer.__error
      ? { event: 'done', id: msg.id, ok: false, code: answer.__error.code, message: answer.__error.message }
      : { event: 'done', id: msg.id, ok: true, result: answer };
    setTimeout(() => {
      window.__delivered.push(msg.id);
      if (viaMessage.includes(msg.cmd)) listeners.forEach((l) => l({ data: JSON.stringify(reply) }));
      else window.qv._event(reply);
    }, window.__delays[msg.cmd] || 0);
  };
  window.__reply = (id, answer) => {
    const at = window.__held.findIndex((m) => m.id === id);
    if (at >= 0) deliver(window.__held.splice(at, 1)[0], answer);
  };
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(text) {
      const msg = JSON.parse(text);
      window.__sent.push(msg);
      if (msg.cmd === 'quit') return;  // ends the process: no answer
      let answer;
      if (window.__handlers[msg.cmd]) answer = window.__handlers[msg.cmd](msg);
      else if (Object.prototype.hasOwnProperty.call(window.__answers, msg.cmd)) answer = window.__answers[msg.cmd];
      else answer = { __error: { code: 1, message: '命令尚未实现: ' + msg.cmd } };
      if (answer === '__hold') { window.__held.push(msg); return; }
      deliver(msg, answer);
    },
    addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
  };
}

// A browser context whose requests to ORIGIN get the page files as the program serves them, and
// a page in it whose script errors are collected.
export async function servedPage({ colorScheme = 'light', width = 920, height = 566 } = {}) {
  const context = await browser.newContext({ colorScheme, reducedMotion: 'reduce', viewport: { width, height } });
  await context.route(`${ORIGIN}/**`, (route) => {
    const name = new URL(route.request().url()).pathname.replace(/^\/+/, '') || 'index.html';
    const file = join(served, name);
    if (!existsSync(file)) return route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: 'not found' });
    return route.fulfill({ status: 200, contentType: readFileSync(file + '.type', 'utf8'), body: readFileSync(file) });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return { page, context, errors };
}

export async function openPage(options = {}, { query = '', colorScheme = 'light', width = 920, height = 566 } = {}) {
  const { page, context, errors } = await servedPage({ colorScheme, width, height });
  if (options.clock) await page.clock.install();
  await page.addInitScript(fakeHost, {
    theme: options.theme, answers: options.answers || {}, viaMessage: options.viaMessage || [],
  });
  await page.goto(`${ORIGIN}/index.html${query}`);
  await page.waitForFunction(() => window.__sent.some((m) => m.cmd === 'ui_ready'));
  return { page, context, errors };
}

export const sent = (page) => page.evaluate(() => window.__sent.map((m) => ({ ...m })));
export const cmds = async (page) => (await sent(page)).map((m) => m.cmd);
export const waitForCmd = (page, cmd, count = 1) =>
  page.waitForFunction(([c, n]) => window.__sent.filter((m) => m.cmd === c).length >= n, [cmd, count]);
export const lastOf = async (page, cmd) => (await sent(page)).filter((m) => m.cmd === cmd).at(-1);

// An `open` reply from names ("x/" is a folder entry).
export function openReply(path, names, extra = {}) {
  const format = extra.format || path.split('.').pop();
  return {
    path, format, size: 4096, isVolume: false,
    entries: names.map((name, k) => ({
      name, isDir: name.endsWith('/'), size: name.endsWith('/') ? 0 : 1000 * (k + 1), packed: name.endsWith('/') ? 0 : 400 * (k + 1),
      method: name.endsWith('/') ? 'Store' : 'Deflate', mtime: '2024-03-05 14:07', encrypted: false, crc32: name.endsWith('/') ? null : '0000ABCD',
    })),
    ...extra,
  };
}

// The reply with each file entry's size set to sizeOf(name, position): the pane edits a text
// only when the text is as long as its entry.
export function sized(reply, sizeOf) {
  reply.entries.forEach((e, k) => { if (!e.isDir) e.size = sizeOf(e.name, k); });
  return reply;
}
// The size in UTF-8 of each entry's text, textOf(name, position).
export const utf8Sized = (reply, textOf) => sized(reply, (name, k) => Buffer.byteLength(textOf(name, k)));

// Opens an archive as the user does with Ctrl+O and the file dialog.
export async function openArchive(page, reply) {
  await page.evaluate((r) => {
    window.__answers.open = r;
    window.__answers.pick_open = { path: r.path };
    if (document.activeElement) document.activeElement.blur();
  }, reply);
  const opened = (await sent(page)).filter((m) => m.cmd === 'open').length;
  await page.keyboard.press('Control+O');
  await waitForCmd(page, 'open', opened + 1);
  await page.waitForFunction(() => document.getElementById('qv-view-browse').classList.contains('active'));
  await page.waitForFunction(() => !document.querySelector('#qv-dlg-progress:not([hidden])'));
}

export const rowTexts = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#qv-list-body .qv-row')].sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
    .map((r) => r.querySelector('.qv-name').textContent));

export const selectedKeys = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#qv-list-body .qv-row.selected')].sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
    .map((r) => r.id));

export const focusRowId = (page) => page.evaluate(() => document.getElementById('qv-list').getAttribute('aria-activedescendant'));

export async function shoot(page, name) {
  const dir = process.env.QV_ARTIFACT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

// Switches the system colour scheme and waits until the page has caught up: the theme button
// shows the icon of the theme on screen, and two frames have been drawn since.
export async function useScheme(page, scheme) {
  await page.emulateMedia({ colorScheme: scheme });
  await page.waitForFunction((dark) => {
    const system = matchMedia('(prefers-color-scheme: dark)').matches;
    const forced = document.documentElement.style.colorScheme;
    const shown = forced === 'dark' || forced === 'light' ? forced === 'dark' : system;
    const icon = document.querySelector('#qv-btn-theme use');
    return system === dark && (!icon || icon.getAttribute('href') === (shown ? '#i-sun' : '#i-moon'));
  }, scheme === 'dark');
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// Both colour schemes of whatever is shown, as test artefacts.
export async function shootBoth(page, name) {
  await useScheme(page, 'light');
  await shoot(page, `${name}-light`);
  await useScheme(page, 'dark');
  await shoot(page, `${name}-dark`);
  await useScheme(page, 'light');
}

// Toasts lie above the dialogs and take the clicks meant for the buttons under them until they go
// by themselves, seconds later: a test done with the toasts on screen closes them, as a user would.
export async function closeToasts(page) {
  await page.$$eval('.qv-toast-close', (buttons) => buttons.forEach((b) => b.click()));
  await page.waitForFunction(() => !document.querySelector('.qv-toast'));
}

// How many messages of one command the page has sent.
export const count = async (page, cmd) => (await sent(page)).filter((m) => m.cmd === cmd).length;
export const toastText = (page, kind) => page.textContent(`.qv-toast.${kind} .qv-toast-text`);

// ---- held answers and generated images ----------------------------------------------------

// The messages of a command still waiting for their answer.
export const heldOf = (page, cmd) => page.evaluate((c) => window.__held.filter((m) => m.cmd === c).map((m) => ({ ...m })), cmd);
export const replyHeld = (page, id, answer) => page.evaluate(([i, a]) => window.__reply(i, a), [id, answer]);

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A PNG of w x h pixels, a diagonal gradient from two colours, as Base64.
export function pngBase64(w, h, from = [230, 120, 20], to = [250, 210, 60]) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) {
      const t = (x + y) / Math.max(1, w + h - 2);
      for (let c = 0; c < 3; c++) row[1 + x * 3 + c] = Math.round(from[c] + (to[c] - from[c]) * t);
    }
    rows.push(row);
  }
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
  return png.toString('base64');
}
