// The message client, the page state and the helpers every part shares.

// A failure during start-up must be visible without developer tools.
window.addEventListener('error', function (ev) {
  if (ev && ev.message) {
    document.title = 'Quarvel 脚本错误: ' + ev.message + ' @' + (ev.lineno || '?');
  }
});

var VERSION = '__QV_VERSION__';
document.documentElement.dataset.qvVersion = VERSION;
var ICONS = /*QV_ICON_TABLE*/{};
var MIN_VOLUME_BYTES = QuarvelSplit.MIN_VOLUME_BYTES;

// ---- message client -------------------------------------------------------------------------

var seq = 1;
var pending = new Map();
var progressCb = null;

function channel() {
  var w = window.chrome && window.chrome.webview;
  return w && typeof w.postMessage === 'function' ? w : null;
}

// The native side holds one open archive (the session) and runs each message on a worker of its
// own, so two messages sent together may run in either order. A command that uses the session is
// therefore sent only once the latest command that changes it has answered; commands that never
// touch the session (and cancel, which must reach a running task) go at once. Every command of the
// bridge is in one of the three lists (a test holds them to the bridge's table); one in none
// waits, as a user of the session does.
var SESSION_CHANGES = new Set(['open', 'close', 'apply_ops', 'save_entry', 'add', 'rename', 'delete', 'comment_set',
  'rename_batch', 'set_encoding', 'split_existing']);
var SESSION_FREE = new Set(['ui_ready', 'win_min', 'win_max', 'win_drag', 'win_resize', 'quit', 'cancel',
  'path_info', 'path_stats', 'open_path', 'reveal_path', 'clipboard_files', 'pick_open', 'pick_files', 'pick_dir',
  'pick_save', 'settings_get', 'settings_save', 'recent_get', 'recent_clear', 'pw_get', 'pw_set', 'pw_clear',
  'set_theme', 'assoc_get', 'assoc_toggle', 'shell_install', 'shell_uninstall', 'shell_integrated',
  'update_state', 'update_check', 'update_download', 'update_apply', 'update_cancel', 'update_auto_set']);
// Commands that read the open archive, or write where it may be (create, repair), without
// replacing it: they wait for the latest change like any user of the session.
var SESSION_USES = new Set(['extract', 'extract_conflicts', 'smart_dest', 'test', 'hash', 'comment_get', 'convert',
  'make_sfx', 'reveal', 'open_external', 'drag_out', 'compare', 'create', 'repair', 'preview', 'thumbnail',
  'preview_file']);
// Settles when the latest session change has answered; null when none is under way.
var sessionChange = null;

function ipc(cmd, payload) {
  var waitFor = SESSION_FREE.has(cmd) ? null : sessionChange;
  var answer = waitFor ? waitFor.then(function () { return post(cmd, payload); }) : post(cmd, payload);
  if (SESSION_CHANGES.has(cmd)) {
    var turn = answer.then(function () {}, function () {});
    sessionChange = turn;
    turn.then(function () { if (sessionChange === turn) sessionChange = null; });
  }
  return answer;
}

function post(cmd, payload) {
  var ch = channel();
  if (!ch) return Promise.reject(new Error('无 IPC 通道（请在应用内运行）'));
  var id = seq++;
  var msg = { id: id, cmd: cmd };
  var extra = payload || {};
  Object.keys(extra).forEach(function (k) { msg[k] = extra[k]; });
  return new Promise(function (resolve, reject) {
    pending.set(id, { resolve: resolve, reject: reject, names: namesSent(extra) });
    try {
      ch.postMessage(JSON.stringify(msg));
    } catch (e) {
      pending.delete(id);
      reject(e);
    }
  });
}

// The paths and names a command was sent with, which its answer's message may quote: every text of
// its arguments but secrets and contents, and the last name of each path.
var NOT_NAMES = /pass|pw|secret|key|text|content|data|comment/i;
function namesSent(args) {
  var names = [];
  var visit = function (value, depth) {
    if (typeof value === 'string') {
      if (!value || value.length > 4096) return;
      names.push(value);
      var last = value.slice(value.lastIndexOf('/') + 1);
      if (last && last !== value) names.push(last);
    } else if (value && typeof value === 'object' && depth < 4) {
      Object.keys(value).forEach(function (k) { if (!NOT_NAMES.test(k)) visit(value[k], depth + 1); });
    }
  };
  visit(args, 0);
  return names;
}

function route(msg) {
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
  if (msg.event === 'progress') {
    if (progressCb) progressCb(msg);
  } else if (msg.event === 'update') {
    onUpdateEvent(msg);
  } else if (msg.event === 'done') {
    var slot = pending.get(msg.id);
    if (!slot) return;
    pending.delete(msg.id);
    if (msg.ok === true) {
      slot.resolve(msg.result);
    } else {
      var err = new Error(msg.message || '操作失败');
      err.code = msg.code;
      err.session_closed = msg.session_closed === true;
      err.names = slot.names;
      slot.reject(err);
    }
  }
}

function listenToHost() {
  var ch = channel();
  if (!ch || typeof ch.addEventListener !== 'function') return;
  ch.addEventListener('message', function (ev) {
    var data = ev && ev.data;
    if (typeof data === 'string') {
      try { data = JSON.parse(data); } catch (e) { return; }
    }
    route(data);
  });
}

// The update screen takes these over; until then they have nowhere to go.
function onUpdateEvent() {}

// ---- page state and helpers -----------------------------------------------------------------

var S = {
  path: null,
  fileSize: 0,
  format: '',
  encoding: 'auto',
  entries: [],
  expanded: new Set(),
  selected: new Set(),
  anchor: -1,
  selAnchor: null,
  sortKey: 'name',
  sortAsc: true,
  showMethod: false,
  showTime: false,
  viewFlat: false,
  search: '',
  view: 'home',
  viewItems: [],
  doc: null
};
var CFG = null;
var busy = false;
var batchActive = false;
var statusText = '就绪';

function $(id) { return document.getElementById(id); }

// A name as the page shows it: control, direction and invisible characters, and blanks that would
// not be seen, written out (QuarvelTree.shownName).
// Every entry name on screen goes through it, and so does every message from the native side;
// the one-line places (status line, notifications, the password and message dialogs' lines) take
// their whole text through it as a message (below), so their callers pass names and messages as
// they are.
function shownName(text, after) { return window.QuarvelTree.shownName(text, after); }

// ---- names inside messages ------------------------------------------------------------------

// A name (or a path: each of its names) quoted in a message. Where the page shows it, each name is
// isolated and takes its direction from its own first letter: a right-to-left name cannot move
// what stands beside it (a size, a count, an arrow, the next name), and names that differ only in
// the order of their right-to-left and left-to-right runs show differently. A message is a text,
// or a list of texts, names and page text kept as it is (asIs: indents, spaced arrows). Its texts
// and names are written out as one text (shownName), so a name looks as it would in the whole;
// text kept as it is stands outside that. In the page its names become <bdi> elements; an element
// that shows one name alone is that name's isolate itself.
var FSI = '\u2068';
var PDI = '\u2069';

function named(text) { return { name: text === undefined || text === null ? '' : String(text) }; }
function asIs(text) { return { asIs: String(text) }; }

function messagePieces(message) {
  var pieces = [];
  (Array.isArray(message) ? message : [message]).forEach(function (part) {
    if (part && typeof part.asIs === 'string') {
      pieces.push({ text: part.asIs, kind: 'asIs' });
    } else if (part && typeof part === 'object') {
      String(part.name).split('/').forEach(function (seg, k) {
        if (k) pieces.push({ text: '/', kind: 'text' });
        pieces.push({ text: seg, kind: 'name' });
      });
    } else {
      pieces.push({ text: part === undefined || part === null ? '' : String(part), kind: 'text' });
    }
  });
  return pieces;
}

// The message's pieces as shown, each {text, name}: each run between pieces kept as they are is
// written out as one text.
function shownMessage(message) {
  var out = [];
  var run = [];
  var flush = function () {
    if (!run.length) return;
    var cuts = [];
    var at = 0;
    run.forEach(function (p, k) {
      if (k) cuts.push(at);
      at += p.text.length;
    });
    var shown = window.QuarvelTree.shownPieces(run.map(function (p) { return p.text; }).join(''), cuts);
    run.forEach(function (p, k) { out.push({ text: shown[k], name: p.kind === 'name' }); });
    run = [];
  };
  messagePieces(message).forEach(function (p) {
    if (p.kind !== 'asIs') { run.push(p); return; }
    flush();
    out.push({ text: p.text, name: false });
  });
  flush();
  return out;
}

// The message as one text, its names between FSI and PDI: for the places that take text only
// (tool tips, the document's title).
function shownText(message) {
  return shownMessage(message).map(function (p) { return p.name && p.text ? FSI + p.text + PDI : p.text; }).join('');
}

function appendShown(el, message) {
  shownMessage(message).forEach(function (p) {
    if (!p.text) return;
    if (!p.name) { el.appendChild(document.createTextNode(p.text)); return; }
    var b = document.createElement('bdi');
    b.textContent = p.text;
    el.appendChild(b);
  });
}

function showIn(el, message) {
  var shown = shownMessage(message);
  if (shown.length === 1 && shown[0].name) {
    el.dir = 'auto';
    el.textContent = shown[0].text;
    return;
  }
  el.removeAttribute('dir');
  el.textContent = '';
  appendShown(el, message);
}

// Lines: a list of messages, each written out on its own line.
function showLinesIn(el, lines) {
  el.textContent = '';
  lines.forEach(function (line, k) {
    if (k) el.appendChild(document.createTextNode('\n'));
    appendShown(el, line);
  });
}

// Names listed in a message, `between` each two.
function namesJoined(names, between) {
  var out = [];
  names.forEach(function (n, k) {
    if (k) out.push(between);
    out.push(named(n));
  });
  return out;
}

// A message followed by more: a text or a list of texts and names, as one list.
function joinMessage() {
  var out = [];
  Array.prototype.forEach.call(arguments, function (m) { out = out.concat(Array.isArray(m) ? m : [m]); });
  return out;
}

function errText(e) {
  if (e && e.message) return e.message;
  if (e && e.text) return e.text;
  return '未知错误';
}

// A failure's message as the page shows it. The native side's message is one text, which quotes
// paths and entry names as they are; the page sets apart each name it knows in it (those the
// command was sent with, the open archive's, its entries'), the longest first where two overlap.
function errMessage(e) {
  var text = errText(e);
  var found = [];
  var consider = function (n) {
    if (typeof n === 'string' && n && text.indexOf(n) >= 0 && found.indexOf(n) < 0) found.push(n);
  };
  ((e && e.names) || []).forEach(consider);
  if (S.path) { consider(S.path); consider(basename(S.path)); }
  ((S.doc && S.doc.items) || []).forEach(function (it) {
    [it.path, it.origPath, it.src].forEach(function (n) { if (n) consider(String(n).replace(/\/+$/, '')); });
  });
  return namesSetApart(text, found);
}

// `text` as a message whose quotes of `found` (names it holds) are names.
function namesSetApart(text, found) {
  if (!found.length) return text;
  found.sort(function (a, b) { return b.length - a.length; });
  var out = [];
  var plain = '';
  var at = 0;
  while (at < text.length) {
    var hit = null;
    for (var k = 0; k < found.length && !hit; k++) if (text.startsWith(found[k], at)) hit = found[k];
    if (!hit) { plain += text[at]; at++; continue; }
    if (plain) out.push(plain);
    plain = '';
    out.push(named(hit));
    at += hit.length;
  }
  if (plain) out.push(plain);
  return out;
}

// Whether anything has said what the page is doing since it started.
var statusTouched = false;

// `t`: a message (names in it isolated).
function setStatus(t) {
  statusText = t;
  statusTouched = true;
  var q = (S.search || '').trim();
  var el = $('qv-status-msg');
  if (el) showIn(el, q ? joinMessage('搜索 “' + q + '” · ', t) : t);
}

// Disk paths are split and joined at "/" only: on Linux a backslash is an ordinary file-name character.
function basename(p) {
  var s = String(p || '');
  return s.slice(s.lastIndexOf('/') + 1);
}

function dirname(p) {
  var s = String(p || '');
  var i = s.lastIndexOf('/');
  return i < 0 ? '' : s.slice(0, i);
}

function joinPath(dir, name) {
  if (!dir) return String(name || '');
  return dir.charAt(dir.length - 1) === '/' ? dir + name : dir + '/' + name;
}

function fmtSize(n) {
  if (!n || n <= 0) return '0 B';
  if (n < 1024) return n + ' B';
  var units = ['KB', 'MB', 'GB', 'TB'];
  var v = n / 1024;
  var u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return (v < 100 ? v.toFixed(1) : Math.round(v).toString()) + ' ' + units[u];
}

function fmtSpeed(bps) {
  if (!(bps > 0) || !isFinite(bps)) return '';
  return fmtSize(Math.round(bps)) + '/s';
}

function fmtClock(sec) {
  var s = Math.max(0, Math.round(sec || 0));
  var two = function (v) { return (v < 10 ? '0' : '') + v; };
  if (s >= 3600) return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
  return two(Math.floor(s / 60)) + ':' + two(s % 60);
}

// The first volume of a split set opens the whole set (".part1.rar" already ends in ".rar").
// Kept by hand, not taken from the engine's list: that one also opens documents (docx, epub,
// jar...) that a drop must keep as files.
var COMPOUND_EXT = ['.tar.gz', '.tar.bz2', '.tar.xz', '.tar.zst', '.7z.001', '.zip.001'];
var ARCHIVE_EXT = ['.zip', '.7z', '.rar', '.tar', '.gz', '.bz2', '.xz', '.zst', '.tgz', '.txz', '.tbz2', '.tbz', '.tzst',
  '.cab', '.iso', '.7z.001', '.zip.001'];

function isArchivePath(p) {
  var s = String(p || '').toLowerCase();
  return ARCHIVE_EXT.some(function (e) { return s.endsWith(e); });
}

function archiveStem(name) {
  var s = String(name || '');
  var lower = s.toLowerCase();
  var all = COMPOUND_EXT.concat(ARCHIVE_EXT);
  for (var i = 0; i < all.length; i++) {
    if (lower.endsWith(all[i]) && s.length > all[i].length) return s.slice(0, s.length - all[i].length);
  }
  var dot = s.lastIndexOf('.');
  return dot > 0 ? s.slice(0, dot) : s;
}

var collatorBase = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
var collatorFull = new Intl.Collator(undefined, { numeric: true, sensitivity: 'variant' });
function naturalCompare(a, b) {
  return collatorBase.compare(a, b) || collatorFull.compare(a, b);
}

function timestampSuffix() {
  var d = new Date();
  var two = function (v) { return (v < 10 ? '0' : '') + v; };
  return d.getFullYear() + two(d.getMonth() + 1) + two(d.getDate()) +
    two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds());
}

function copyText(text, label) {
  var done = function () { toast('已复制' + (label || ''), 'ok'); };
  var failed = function () { toast('复制失败', 'err'); };
  var fallback = function () {
    try {
      var ta = document.createElement('textarea');
      ta.value = text;
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      document.body.appendChild(ta);
      ta.select();
      var ok = document.execCommand('copy');
      ta.remove();
      if (ok) done(); else failed();
    } catch (e) { failed(); }
  };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(done, fallback);
  } else {
    fallback();
  }
}

// A line icon built from the same path data as the markup's sprite.
function icon(name) {
  var NS = 'http://www.w3.org/2000/svg';
  var svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('class', 'qv-icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  (ICONS[name] || []).forEach(function (node) {
    var el = document.createElementNS(NS, node[0]);
    Object.keys(node[1]).forEach(function (k) { el.setAttribute(k, node[1][k]); });
    svg.appendChild(el);
  });
  return svg;
}

function setIcon(button, name) {
  var use = button && button.querySelector('use');
  if (use) use.setAttribute('href', '#i-' + name);
}
