// Quarvel page script: the message client, the page state and helpers, start-up, and the window
// shell (title bar, views, theme). It runs once and leaves one global, window.qv.
(function () {
  'use strict';

  // A failure during start-up must be visible without developer tools.
  window.addEventListener('error', function (ev) {
    if (ev && ev.message) {
      document.title = 'Quarvel 脚本错误: ' + ev.message + ' @' + (ev.lineno || '?');
    }
  });

  var VERSION = '__QV_VERSION__';
  document.documentElement.dataset.qvVersion = VERSION;
  var ICONS = /*QV_ICON_TABLE*/{};
  var MIN_VOLUME_BYTES = 102400;

  // ---- message client -------------------------------------------------------------------------

  var seq = 1;
  var pending = new Map();
  var progressCb = null;

  function channel() {
    var w = window.chrome && window.chrome.webview;
    return w && typeof w.postMessage === 'function' ? w : null;
  }

  function ipc(cmd, payload) {
    var ch = channel();
    if (!ch) return Promise.reject(new Error('无 IPC 通道（请在应用内运行）'));
    var id = seq++;
    var msg = { id: id, cmd: cmd };
    var extra = payload || {};
    Object.keys(extra).forEach(function (k) { msg[k] = extra[k]; });
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        ch.postMessage(JSON.stringify(msg));
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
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
    selAnchor: -1,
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

  function errText(e) {
    if (e && e.message) return e.message;
    if (e && e.text) return e.text;
    return '未知错误';
  }

  function setStatus(t) {
    statusText = t;
    var q = (S.search || '').trim();
    var el = $('qv-status-msg');
    if (el) el.textContent = q ? '搜索 “' + q + '” · ' + t : t;
  }

  function basename(p) {
    var s = String(p || '');
    var i = Math.max(s.lastIndexOf('\\'), s.lastIndexOf('/'));
    return i < 0 ? s : s.slice(i + 1);
  }

  function dirname(p) {
    var s = String(p || '');
    var i = Math.max(s.lastIndexOf('\\'), s.lastIndexOf('/'));
    return i < 0 ? '' : s.slice(0, i);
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

  var COMPOUND_EXT = ['.tar.gz', '.tar.bz2', '.tar.xz', '.tar.zst'];
  var ARCHIVE_EXT = ['.zip', '.7z', '.rar', '.tar', '.gz', '.bz2', '.xz', '.zst', '.tgz', '.cab', '.iso'];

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

  // A short notice above the status bar.
  function toast(text, kind) {
    var box = $('qv-toasts');
    if (!box) return;
    var el = document.createElement('div');
    el.className = 'qv-toast ' + (kind || 'info');
    el.textContent = text;
    box.appendChild(el);
    setTimeout(function () { el.remove(); }, 3600);
  }

  // A question with a confirm and an alternative button; resolves 'confirm', 'alt' or 'cancel'.
  function confirmDialog(opts) {
    return new Promise(function (resolve) {
      var layer = $('qv-modal-layer');
      var box = document.createElement('div');
      box.className = 'qv-dialog';
      box.setAttribute('role', 'dialog');
      var h = document.createElement('h3');
      h.textContent = opts.title;
      var p = document.createElement('p');
      p.textContent = opts.body;
      var row = document.createElement('div');
      row.className = 'qv-dialog-buttons';
      var finish = function (answer) {
        box.remove();
        layer.classList.remove('open');
        document.removeEventListener('keydown', onKey, true);
        resolve(answer);
      };
      var onKey = function (ev) { if (ev.key === 'Escape') finish('cancel'); };
      [['confirm', opts.confirm, 'qv-btn primary'], ['alt', opts.alt, 'qv-btn']].forEach(function (b) {
        var btn = document.createElement('button');
        btn.type = 'button';
        btn.className = b[2];
        btn.dataset.answer = b[0];
        btn.textContent = b[1];
        btn.addEventListener('click', function () { finish(b[0]); });
        row.appendChild(btn);
      });
      box.append(h, p, row);
      layer.appendChild(box);
      layer.classList.add('open');
      document.addEventListener('keydown', onKey, true);
    });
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

  // ---- views and titles -----------------------------------------------------------------------

  function showView(v) {
    S.view = v;
    document.querySelectorAll('.qv-view').forEach(function (el) {
      el.classList.toggle('active', el.dataset.view === v);
    });
    var settingsBtn = $('qv-btn-settings');
    settingsBtn.classList.toggle('on', v === 'settings');
    var homeBtn = $('qv-btn-home');
    homeBtn.classList.toggle('on', v === 'home');
    homeBtn.disabled = v === 'home';
    refreshStatusItems();
    if (v === 'settings') {
      loadSettings().catch(function (e) { toast(errText(e), 'err'); });
      var content = $('qv-settings-content');
      if (content) content.scrollTop = 0;
      $('qv-view-settings').scrollTop = 0;
    }
  }

  function refreshStatusItems() {
    $('qv-status-browse').hidden = S.view !== 'browse';
  }

  function loadSettings() {
    return ipc('settings_get').then(function (r) { CFG = r; return r; });
  }

  function docName() {
    if (S.path) return basename(S.path);
    if (S.doc) return S.doc.outputPath ? basename(S.doc.outputPath) : '未命名压缩包';
    return '';
  }

  function refreshTitle() {
    var name = docName();
    var mark = S.doc && S.doc.dirty ? ' ●' : '';
    $('qv-tb-title').textContent = name ? 'Quarvel — ' + name + mark : 'Quarvel';
    document.title = name ? name + mark + ' - Quarvel' : 'Quarvel';
  }

  function winState(state) {
    var max = !!(state && state.maximized);
    var btn = $('qv-tb-max');
    var label = max ? '还原' : '最大化';
    btn.title = label;
    btn.setAttribute('aria-label', label);
    setIcon(btn, max ? 'restore' : 'square');
    document.body.classList.toggle('qv-maximized', max);
  }

  function bindTitleBar() {
    var bar = $('qv-titlebar');
    if (bar.dataset.custom === 'false') return;
    var quiet = function (cmd) { ipc(cmd).catch(function () {}); };
    var onButton = function (ev) { return ev.target.closest && ev.target.closest('.qv-tb-btn'); };
    var drag = $('qv-drag');
    drag.addEventListener('mousedown', function (ev) {
      if (ev.button !== 0 || onButton(ev) || ev.detail > 1) return;
      ev.preventDefault();
      quiet('win_drag');
    });
    drag.addEventListener('dblclick', function (ev) {
      if (onButton(ev)) return;
      quiet('win_max');
    });
    $('qv-tb-min').addEventListener('click', function () { quiet('win_min'); });
    $('qv-tb-max').addEventListener('click', function () { quiet('win_max'); });
    $('qv-tb-close').addEventListener('click', function () { requestClose(); });
    $('qv-grip').addEventListener('mousedown', function (ev) {
      if (ev.button !== 0) return;
      ev.preventDefault();
      quiet('win_resize');
    });
  }

  // ---- theme ----------------------------------------------------------------------------------

  var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  function storedTheme() {
    try {
      var t = localStorage.getItem('qv_theme');
      return t === 'light' || t === 'dark' || t === 'system' ? t : 'system';
    } catch (e) {
      return 'system';
    }
  }

  function systemDark() { return !!(darkQuery && darkQuery.matches); }

  function renderedDark() {
    var scheme = document.documentElement.style.colorScheme;
    if (scheme === 'dark') return true;
    if (scheme === 'light') return false;
    return systemDark();
  }

  function setScheme(mode) {
    document.documentElement.style.colorScheme = mode === 'light' || mode === 'dark' ? mode : 'light dark';
  }

  function refreshThemeButton() {
    var btn = $('qv-btn-theme');
    var dark = renderedDark();
    var label = dark ? '切换为浅色主题' : '切换为深色主题';
    btn.title = label;
    btn.setAttribute('aria-label', label);
    setIcon(btn, dark ? 'sun' : 'moon');
  }

  function previewTheme(mode) {
    setScheme(mode);
    refreshThemeButton();
    ipc('set_theme', { mode: mode }).catch(function () {});
  }

  function applyTheme(mode) {
    previewTheme(mode);
    try { localStorage.setItem('qv_theme', mode); } catch (e) { /* kept for this run only */ }
  }

  function toggleTheme() {
    var target = renderedDark() ? 'light' : 'dark';
    var choice = (target === 'dark') === systemDark() ? 'system' : target;
    $('qv-set-theme').value = choice;
    previewTheme(choice);
    armSettingsAutosave();
  }

  // Settings changes are saved shortly after the last one, or at once when the window closes.
  var SETTINGS_AUTOSAVE_MS = 600;
  var settingsTimer = null;

  function armSettingsAutosave() {
    if (settingsTimer) clearTimeout(settingsTimer);
    settingsTimer = setTimeout(function () {
      settingsTimer = null;
      saveSettingsNow();
    }, SETTINGS_AUTOSAVE_MS);
  }

  function saveSettingsNow() {
    applyTheme($('qv-set-theme').value);
  }

  // ---- host entry points ----------------------------------------------------------------------

  function booted() {
    applyTheme(storedTheme());
    setStatus('就绪');
  }

  var closing = false;

  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  function requestClose() {
    if (closing) return Promise.resolve();
    closing = true;
    return closeSequence().catch(function (e) { toast(errText(e), 'err'); })
      .then(function () { closing = false; });
  }

  function closeSequence() {
    return Promise.resolve().then(function () {
      if (!busy) return true;
      return confirmDialog({
        title: '任务正在进行',
        body: '当前还有压缩、解压或归档修改任务。取消任务并退出吗？',
        confirm: '取消任务并退出',
        alt: '返回程序'
      }).then(function (answer) {
        if (answer !== 'confirm') return false;
        return ipc('cancel').catch(function () {}).then(function () {
          var waited = 0;
          var poll = function () {
            if (!busy) return true;
            if (waited >= 5000) {
              toast('任务尚未停止，请稍候再关闭', 'err');
              return false;
            }
            waited += 50;
            return sleep(50).then(poll);
          };
          return poll();
        });
      });
    }).then(function (go) {
      if (!go) return false;
      if (!(S.doc && S.doc.dirty)) return true;
      return guardUnsaved();
    }).then(function (go) {
      if (!go) return false;
      if (!editingPreviewText()) return true;
      return confirmDialog({
        title: '有未保存的更改',
        body: '关闭窗口会放弃当前未保存的编辑。',
        confirm: '放弃更改并退出',
        alt: '返回程序'
      }).then(function (answer) { return answer === 'confirm'; });
    }).then(function (go) {
      if (!go) return;
      if (settingsTimer) {
        clearTimeout(settingsTimer);
        settingsTimer = null;
        saveSettingsNow();
      }
      ipc('quit').catch(function () {});
    });
  }

  // The document model supplies the unsaved-changes guard and the preview its edit state; with
  // neither loaded there is nothing to guard.
  function guardUnsaved() { return Promise.resolve(true); }
  function editingPreviewText() { return false; }

  // Paths from the command line, a drop or the clipboard; x and y only for a drop.
  function dropped(paths) {
    var list = Array.isArray(paths) ? paths.map(String) : [];
    if (!list.length) return;
    var archive = list.find(isArchivePath);
    if (archive) openPath(archive).catch(function () {});
  }

  function openPath(path) {
    setStatus('正在打开 ' + basename(path));
    return ipc('open', { path: path, password: '' }).then(function (r) {
      S.path = r && r.path ? r.path : path;
      S.fileSize = (r && r.size) || 0;
      S.format = String((r && r.format) || '').toUpperCase();
      refreshTitle();
      setStatus('就绪');
      return r;
    }, function (e) {
      setStatus('就绪');
      toast(errText(e), 'err');
      throw e;
    });
  }

  function renderRecent(list) {
    var ul = $('qv-recent');
    ul.textContent = '';
    var items = Array.isArray(list) ? list : (list && Array.isArray(list.recent) ? list.recent : []);
    items.forEach(function (p) {
      var li = document.createElement('li');
      li.appendChild(icon('file-archive'));
      var name = document.createElement('span');
      name.textContent = basename(p);
      var dir = document.createElement('span');
      dir.className = 'qv-dir';
      dir.textContent = dirname(p);
      li.append(name, dir);
      li.addEventListener('dblclick', function () { openPath(String(p)).catch(function () {}); });
      ul.appendChild(li);
    });
    $('qv-recent-empty').hidden = items.length > 0;
  }

  // ---- start-up -------------------------------------------------------------------------------

  function bindControls() {
    bindTitleBar();
    $('qv-btn-home').addEventListener('click', function () { showView('home'); });
    $('qv-btn-theme').addEventListener('click', toggleTheme);
    $('qv-btn-settings').addEventListener('click', function () { showView('settings'); });
    $('qv-set-theme').addEventListener('change', function () {
      previewTheme($('qv-set-theme').value);
      armSettingsAutosave();
    });
    if (darkQuery) {
      var onSystemTheme = function () {
        if (storedTheme() === 'system') previewTheme('system');
        else refreshThemeButton();
      };
      if (darkQuery.addEventListener) darkQuery.addEventListener('change', onSystemTheme);
      else if (darkQuery.addListener) darkQuery.addListener(onSystemTheme);
    }
  }

  function startArguments() {
    var args;
    var params;
    try {
      params = new URLSearchParams(window.location.search);
      var raw = params.get('argv');
      if (raw === null) return;
      args = JSON.parse(raw);
    } catch (e) {
      return;
    }
    if (!Array.isArray(args) || !args.length) return;
    if (params.get('action') === 'extract') {
      openPath(String(args[0])).then(function () { openExtractDialog(); }, function () {});
    } else {
      dropped(args.map(String));
    }
  }

  // The extraction dialog for all entries; it arrives with the extraction screens.
  function openExtractDialog() {}

  function start() {
    listenToHost();
    bindControls();
    $('qv-set-theme').value = storedTheme();
    refreshThemeButton();
    showView('home');
    ipc('recent_get').then(renderRecent, function () {});
    ipc('shell_integrated').catch(function () {});
    ipc('assoc_get').catch(function () {});
    ipc('settings_get').then(function (r) { CFG = r; }, function () {});
    ipc('update_state').catch(function () {});
    startArguments();
    ipc('ui_ready').catch(function () {});
  }

  window.qv = {
    ipc: ipc,
    _event: route,
    _dropped: dropped,
    booted: booted,
    requestClose: requestClose,
    _winState: winState
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();

})();
