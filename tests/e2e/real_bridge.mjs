// The page on the real bridge: the built page in headless chromium, every message it posts
// forwarded to a real `qvbridge --concurrent` (each command on its own worker, as in the window)
// with scratch XDG folders, TMPDIR and settings folder, and every event the bridge sends fed back
// through the page's event entry in the order it came. Desktop services (file dialogs, clipboard,
// drag-out, opening files) answer from the canned `answers` (see tools/qvbridge/scripted_host.h);
// what they were asked is kept in `bridge.asked`.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, shutdown, servedPage, ORIGIN } from './page_harness.mjs';

export { launch, shutdown };

const QVBRIDGE = process.env.QV_QVBRIDGE;
// Conditions are polled with a generous limit: the machine may be loaded.
const WAIT_LIMIT_MS = 90000;

// Polls `condition` (node side) until it returns a truthy value, which it resolves to.
export async function until(condition, what = 'condition', limitMs = WAIT_LIMIT_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

function pageChannel() {
  window.__sent = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(text) {
      window.__sent.push(JSON.parse(text));
      window.__qvPost(text);
    },
    addEventListener() {},
  };
}

// Starts qvbridge for one page. `dir` holds home/, tmp/, config/, data/, cache/, settings/.
function startBridge(answers) {
  const dir = mkdtempSync(join(tmpdir(), 'qv-bridge-'));
  for (const sub of ['home', 'tmp', 'config', 'data', 'cache', 'state', 'settings']) mkdirSync(join(dir, sub));
  writeFileSync(join(dir, 'answers.json'), JSON.stringify(answers));
  const env = {
    ...process.env, HOME: join(dir, 'home'), TMPDIR: join(dir, 'tmp'), XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_DATA_HOME: join(dir, 'data'), XDG_CACHE_HOME: join(dir, 'cache'), XDG_STATE_HOME: join(dir, 'state'),
  };
  const child = spawn(QVBRIDGE, ['--concurrent', '--settings-dir', join(dir, 'settings'),
    '--answers', join(dir, 'answers.json'), '--timeout', '600'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const bridge = {
    dir, child, exited: null,
    // What the page posted, every event the bridge sent, what the desktop services were asked
    // ({service, command, ...detail}) and the rest of qvbridge's standard error.
    sent: [], events: [], asked: [], log: [],
    // Lines for the page, not delivered yet, and whether a delivery is under way.
    queue: [], flushing: false,
  };
  child.stdin.on('error', () => {});
  child.on('exit', (code, signal) => { bridge.exited = { code, signal }; });
  createInterface({ input: child.stdout }).on('line', (line) => {
    bridge.events.push(JSON.parse(line));
    bridge.queue.push(line);
    if (bridge.deliver) bridge.deliver();
  });
  createInterface({ input: child.stderr }).on('line', (line) => {
    bridge.log.push(line);
    const asked = /^host: (\S+) (.*)$/.exec(line);
    if (asked) bridge.asked.push({ service: asked[1], ...JSON.parse(asked[2]) });
  });
  return bridge;
}

// Opens the page on a fresh bridge. Returns { page, context, errors, bridge, close }. `delays`
// (command -> milliseconds) holds back the forwarding of those commands, as a loaded machine may
// start one worker late: whatever the page sends later may then run first. `held` (command
// names) keeps those commands back until the test calls `bridge.release(cmd)`, which forwards
// the ones held so far (later ones are held again): the test decides when they run.
export async function openRealPage({ answers = {}, delays = {}, held = [], query = '', colorScheme = 'light', width = 920, height = 566 } = {}) {
  const bridge = startBridge(answers);
  bridge.held = [];
  const { page, context, errors } = await servedPage({ colorScheme, width, height });
  // Real work on a loaded machine: every wait of the page gets the generous limit.
  page.setDefaultTimeout(WAIT_LIMIT_MS);
  bridge.deliver = async () => {
    if (bridge.flushing) return;
    bridge.flushing = true;
    try {
      while (bridge.queue.length) {
        const lines = bridge.queue.splice(0);
        await page.evaluate((batch) => { for (const line of batch) window.qv._event(JSON.parse(line)); }, lines);
      }
    } catch (e) {
      if (!page.isClosed()) errors.push(`event delivery: ${e.message}`);
    } finally {
      bridge.flushing = false;
    }
  };
  const forward = (text) => { if (!bridge.exited) bridge.child.stdin.write(text + '\n'); };
  await page.exposeFunction('__qvPost', (text) => {
    const msg = JSON.parse(text);
    bridge.sent.push(msg);
    if (held.includes(msg.cmd)) bridge.held.push(text);
    else if (delays[msg.cmd]) setTimeout(forward, delays[msg.cmd], text);
    else forward(text);
  });
  bridge.release = (cmd) => {
    const now = bridge.held.filter((text) => JSON.parse(text).cmd === cmd);
    bridge.held = bridge.held.filter((text) => !now.includes(text));
    now.forEach(forward);
  };
  await page.addInitScript(pageChannel);
  await page.goto(`${ORIGIN}/index.html${query}`);
  await page.evaluate(() => window.qv.booted());
  await settled(bridge);
  const close = async () => {
    await context.close();
    if (!bridge.exited) {
      bridge.child.stdin.end();
      await until(() => bridge.exited, 'qvbridge to end').catch(() => bridge.child.kill('SIGKILL'));
    }
    rmSync(bridge.dir, { recursive: true, force: true });
  };
  return { page, context, errors, bridge, close };
}

// The answer (the `done` event) of a message, or undefined while it has none.
export const answerOf = (bridge, msg) => bridge.events.find((e) => e.event === 'done' && e.id === msg.id);

// The messages of `cmd` the page posted, in order.
export const sentOf = (bridge, cmd) => bridge.sent.filter((m) => m.cmd === cmd);

// Waits until the page has posted `count` messages of `cmd` and all of them have been answered
// and delivered; resolves to their answers.
export async function answered(bridge, cmd, count = 1) {
  await until(() => {
    const msgs = sentOf(bridge, cmd);
    return msgs.length >= count && msgs.every((m) => answerOf(bridge, m)) && !bridge.queue.length && !bridge.flushing;
  }, `${count} answered ${cmd}`);
  return sentOf(bridge, cmd).map((m) => answerOf(bridge, m));
}

// Waits until every message the page posted (but `quit`) is answered and the answers delivered,
// and the page posted nothing new meanwhile.
export async function settled(bridge) {
  const quiet = () => bridge.sent.every((m) => m.cmd === 'quit' || answerOf(bridge, m)) &&
    !bridge.queue.length && !bridge.flushing;
  for (;;) {
    await until(quiet, 'the bridge to answer everything');
    const posted = bridge.sent.length;
    await new Promise((r) => setTimeout(r, 50));
    if (quiet() && bridge.sent.length === posted) return;
  }
}

// Hands paths to the page as the window does for a drop (or start arguments).
export const drop = (page, paths) => page.evaluate((p) => window.qv._dropped(p), paths);
