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
  assert.deepEqual(Object.keys(qv).sort(), ['_dropped', '_event', '_keysDown', '_winState', 'booted', 'ipc', 'requestClose']);
});

// Every command of the bridge's command table is sorted by how it meets the session, so that a
// new command cannot slip past the wait for a session change unnoticed. Read from the sources:
// the dispatcher's table and the client's lists.
test('every command of the bridge is in exactly one of the client\'s session lists', () => {
  const source = join(here, '../..');
  const dispatch = readFileSync(join(source, 'src/app/bridge/dispatch.cpp'), 'utf8');
  const table = /std::array<CommandRow, (\d+)> COMMANDS = \{\{([\s\S]*?)\}\};/.exec(dispatch);
  assert.ok(table, 'the command table in dispatch.cpp');
  const commands = [...table[2].matchAll(/\{"(\w+)", cmd_\w+, (?:true|false)\}/g)].map((m) => m[1]);
  assert.equal(commands.length, Number(table[1]), 'every row of the table was read');
  const client = readFileSync(join(source, 'page/app/10-client.js'), 'utf8');
  const lists = {};
  for (const m of client.matchAll(/var (SESSION_\w+) = new Set\(\[([\s\S]*?)\]\);/g)) {
    lists[m[1]] = [...m[2].matchAll(/'(\w+)'/g)].map((n) => n[1]);
  }
  assert.ok(lists.SESSION_CHANGES && lists.SESSION_FREE, 'the session lists in 10-client.js');
  const unsorted = commands.filter((cmd) => Object.values(lists).every((names) => !names.includes(cmd)));
  assert.deepEqual(unsorted, [], 'commands in no session list');
  const twice = commands.filter((cmd) => Object.values(lists).filter((names) => names.includes(cmd)).length > 1);
  assert.deepEqual(twice, [], 'commands in more than one list');
  const unknown = Object.values(lists).flat().filter((cmd) => !commands.includes(cmd));
  assert.deepEqual(unknown, [], 'listed names the bridge does not know');
});
