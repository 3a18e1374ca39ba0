// The window shell: views, titles, the title bar, the theme and the host entry points.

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
    loadSettings().catch(function (e) { toast(errMessage(e), 'err'); });
    var content = $('qv-settings-content');
    if (content) content.scrollTop = 0;
    $('qv-view-settings').scrollTop = 0;
  }
}

function refreshStatusItems() {
  refreshStatusLine();
}

function docName() {
  if (S.path) return basename(S.path);
  if (S.doc) return S.doc.path ? basename(S.doc.path) : '未命名压缩包';
  return '';
}

function refreshTitle() {
  var name = docName();
  var mark = S.doc && S.doc.dirty ? ' ●' : '';
  showIn($('qv-tb-title'), name ? ['Quarvel — ', named(name), mark] : 'Quarvel');
  document.title = name ? shownText([named(name), mark + ' - Quarvel']) : 'Quarvel';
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

// ---- host entry points ----------------------------------------------------------------------

// The host calls this once the page has loaded, which may be after work from the start
// arguments has already said what it is doing: that status stays.
function booted() {
  applyTheme(storedTheme());
  if (!statusTouched) setStatus('就绪');
}

var closing = false;

function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

function requestClose() {
  if (closing) return Promise.resolve();
  closing = true;
  return closeSequence().catch(function (e) { toast(errMessage(e), 'err'); })
    .then(function () { closing = false; });
}

// The questions before the program ends (closing the window, installing an update): a running
// task or batch queue is cancelled and waited for, staged changes and an edit in the preview pane
// are kept or given up; false to stay. A queue waits for the answer before its next step, and
// once stopped it shows again the new archive it kept aside, which the unsaved-changes question
// then covers.
function confirmLeaving() {
  return Promise.resolve().then(function () {
    if (!busy && !batchRunning) return true;
    var releaseBatch = batchRunning ? holdBatch() : null;
    return confirmDialog({
      title: '任务正在进行',
      body: '当前还有压缩、解压或归档修改任务。取消任务并退出吗？',
      confirm: '取消任务并退出',
      alt: '返回程序'
    }).then(function (answer) {
      if (releaseBatch) releaseBatch(answer === 'ok');
      if (answer !== 'ok') return false;
      return ipc('cancel').catch(function () {}).then(function () {
        var waited = 0;
        var poll = function () {
          if (!busy && !batchRunning) return true;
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
    return guardUnsavedDoc();
  }).then(function (go) {
    if (!go) return false;
    if (!editingPreviewText()) return true;
    return confirmDialog({
      title: '有未保存的更改',
      body: '关闭窗口会放弃当前未保存的编辑。',
      confirm: '放弃更改并退出',
      alt: '返回程序'
    }).then(function (answer) { return answer === 'ok'; });
  });
}

function closeSequence() {
  return confirmLeaving().then(function (go) {
    if (!go) return;
    // A pending settings change is written before the program ends.
    return flushSettings().then(function () { ipc('quit').catch(function () {}); });
  });
}

