// The page's message client, run in a bare script context: commands go out as JSON texts with
// increasing ids, and done events settle them by id.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = process.env.QV_PAGE_DIR || join(here, '../../build/page');
const appJs = readFileSync(join(pageDir, 'app.js'), 'utf8');
const MODULES = ['archive-tree.js', 'archive-doc.js', 'archive-split.js'];

// A page whose document never finishes loading, so only the client runs; `channel` false leaves
// the page without a host.
function loadPage({ channel = true } = {}) {
  const sent = [];
  const context = {
    document: { readyState: 'loading', addEventListener() {}, documentElement: { dataset: {} } },
    addEventListener() {},
    Intl, URLSearchParams, Promise, Map, Set, JSON, setTimeout, clearTimeout,
  };
  context.window = context;
  if (channel) context.chrome = { webview: { postMessage: (text) => sent.push(text), addEventListener() {} } };
  vm.createContext(context);
  // The modules come first, as the page's markup loads them.
  for (const file of MODULES) vm.runInContext(readFileSync(join(pageDir, file), 'utf8'), context, { filename: file });
  vm.runInContext(appJs, context, { filename: 'app.js' });
  return { qv: context.qv, sent };
}

test('ids count from 1 and the payload follows id and cmd', async () => {
  const { qv, sent } = loadPage();
  qv.ipc('recent_get');
  qv.ipc('open', { path: 'C:\\a b.zip', password: '' });
  qv.ipc('cancel', {});
  assert.deepEqual(sent, [
    '{"id":1,"cmd":"recent_get"}',
    '{"id":2,"cmd":"open","path":"C:\\\\a b.zip","password":""}',
    '{"id":3,"cmd":"cancel"}',
  ]);
});

test('done events settle the pending command of their id, once', async () => {
  const { qv } = loadPage();
  const first = qv.ipc('a');
  const second = qv.ipc('b');
  qv._event({ event: 'done', id: 2, ok: true, result: { n: 2 } });
  qv._event({ event: 'done', id: 2, ok: false, code: 1, message: 'late' });  // answered already
  qv._event({ event: 'done', id: 99, ok: true, result: {} });               // never sent
  qv._event({ event: 'done', id: 1, ok: true, result: { n: 1 } });
  assert.deepEqual(await first, { n: 1 });
  assert.deepEqual(await second, { n: 2 });
});

test('failures carry message, code and session_closed', async () => {
  const cases = [
    [{ code: 2, message: '需要密码', session_closed: false }, '需要密码', 2, false],
    [{ code: 1, message: '' }, '操作失败', 1, false],
    [{ code: 1 }, '操作失败', 1, false],
    [{ code: 1, message: 'x', session_closed: true }, 'x', 1, true],
    [{ code: 1, message: 'x', session_closed: 'yes' }, 'x', 1, false],
  ];
  for (const [reply, message, code, closed] of cases) {
    const { qv } = loadPage();
    const pending = qv.ipc('test');
    qv._event({ event: 'done', id: 1, ok: false, ...reply });
    await assert.rejects(pending, (e) => {
      assert.equal(e.message, message);
      assert.equal(e.code, code);
      assert.equal(e.session_closed, closed);
      return true;
    });
  }
});

test('anything that is not an event object is ignored', async () => {
  const { qv } = loadPage();
  const pending = qv.ipc('x');
  for (const junk of [null, undefined, 'done', 7, [{ event: 'done', id: 1, ok: true }], { id: 1, ok: true }]) {
    qv._event(junk);
  }
  qv._event({ event: 'done', id: 1, ok: true, result: 'last' });
  assert.equal(await pending, 'last');
});

test('without a host channel every command is refused at once', async () => {
  const { qv } = loadPage({ channel: false });
  await assert.rejects(qv.ipc('recent_get'), { message: '无 IPC 通道（请在应用内运行）' });
});

test('only window.qv is left behind', () => {
  const { qv } = loadPage();
  assert.deepEqual(Object.keys(qv).sort(), ['_dropped', '_event', '_winState', 'booted', 'ipc', 'requestClose']);
});
