// The update screen: the "软件更新" dialog, the update events the native updater sends on its own,
// and the toast that offers the installation when a download ends while the dialog is closed.

var APP_VERSION = 'v__QV_VERSION__';
var PRODUCT_PAGE = 'https://quarvel.app/p/quarvel';
var UPDATE_QUIT_DELAY = 900;
var UPDATE_BUSY = ['checking', 'downloading', 'applying', 'restarting'];

var U = {
  phase: '', latest: '', notes: '', size: 0, done: 0, total: 0,
  ready: false, pageUrl: '', note: '', message: ''
};
var updateDialogBound = false;

function updateBusy() { return UPDATE_BUSY.indexOf(U.phase) >= 0; }
function updateDialogOpen() { return modalStack.indexOf('qv-dlg-update') >= 0; }
function updateText(v) { return typeof v === 'string' ? v : ''; }
function updateNumber(v) { return typeof v === 'number' && isFinite(v) && v > 0 ? v : 0; }

function updatePercent() {
  if (!(U.total > 0)) return 0;
  return Math.min(100, Math.round(U.done / U.total * 100));
}

function updateLine() {
  var p = U.phase;
  if (p === 'checking') return '正在检查更新…';
  if (p === 'downloading') return '正在下载 v' + U.latest + ' · ' + updatePercent() + '%';
  // Installing needs a ready package, so the installing line must come before the ready one.
  if (p === 'applying' || p === 'restarting') return '正在替换程序文件，程序即将重启…';
  if (p === 'ready' || U.ready) return 'v' + U.latest + ' 已下载完成，重启后安装';
  if (p === 'up-to-date') return APP_VERSION + ' 已是最新版本';
  if (p === 'available' && U.latest) {
    return '当前 ' + APP_VERSION + ' → 新版本 v' + U.latest + (U.size > 0 ? ' · ' + fmtSize(U.size) : '');
  }
  return '当前版本 ' + APP_VERSION;
}

function renderUpdate() {
  if (!$('qv-dlg-update')) return;
  var p = U.phase;
  $('qv-upd-line').textContent = updateLine();
  var notes = U.notes.trim();
  var box = $('qv-upd-notes');
  box.textContent = notes;
  box.hidden = !notes || p === 'checking';
  var moving = p === 'applying' || p === 'restarting';
  var track = $('qv-upd-track');
  track.hidden = !(p === 'downloading' || moving);
  track.classList.toggle('moving', moving);
  var pct = p === 'downloading' ? updatePercent() : 0;
  $('qv-upd-bar').style.width = moving ? '' : pct + '%';
  track.setAttribute('aria-valuenow', String(pct));
  var status = $('qv-upd-status');
  status.classList.toggle('danger', p === 'error');
  if (p === 'error') showIn(status, U.message);
  else { status.removeAttribute('dir'); status.textContent = p === 'up-to-date' ? U.note : ''; }
  status.hidden = !status.textContent;
  var action = $('qv-upd-action');
  action.disabled = updateBusy();
  if (p === 'checking') action.textContent = '检查中…';
  else if (p === 'downloading') action.textContent = '下载中…';
  else if (moving) action.textContent = '正在安装…';
  else if (p === 'ready' || U.ready) action.textContent = '重启并安装';
  else if (U.latest) action.textContent = '下载更新';
  else action.textContent = '检查更新';
}

function offerInstallToast() {
  if (updateDialogOpen()) return;
  toast('新版本 v' + U.latest + ' 已下载完成', 'warn', [{ label: '重启并安装', action: installUpdate }]);
}

function onUpdateEvent(msg) {
  var p = msg && msg.phase;
  if (p === 'available') {
    if (typeof msg.latest === 'string') U.latest = msg.latest;
    if (typeof msg.notes === 'string') U.notes = msg.notes;
    if (!U.ready) U.phase = 'available';
  } else if (p === 'downloading') {
    U.phase = 'downloading';
    U.done = updateNumber(msg.done);
    if (updateNumber(msg.total) > 0) U.total = msg.total;
  } else if (p === 'ready') {
    U.ready = true;
    if (typeof msg.latest === 'string') U.latest = msg.latest;
    if (typeof msg.notes === 'string') U.notes = msg.notes;
    U.phase = 'ready';
    setStatus('新版本 v' + U.latest + ' 已下载完成');
    offerInstallToast();
  } else if (p === 'up-to-date') {
    U.phase = 'up-to-date';
  } else {
    return;
  }
  renderUpdate();
}

// A failed check, download or install: the dialog shows why; the action answers false.
function updateFailed(e) {
  U.phase = 'error';
  U.message = errMessage(e);
  renderUpdate();
  return false;
}

function checkUpdate() {
  if (updateBusy()) return Promise.resolve(false);
  U.phase = 'checking';
  U.message = ''; U.note = ''; U.latest = ''; U.notes = ''; U.size = 0; U.ready = false;
  renderUpdate();
  return ipc('update_check').then(function (r) {
    var reply = r || {};
    U.latest = reply.upToDate ? '' : updateText(reply.latest);
    U.notes = updateText(reply.notes);
    U.size = updateNumber(reply.size);
    U.pageUrl = updateText(reply.pageUrl);
    U.note = updateText(reply.note);
    U.done = 0;
    U.total = U.size;
    if (reply.upToDate) {
      U.phase = 'up-to-date';
      renderUpdate();
      return true;
    }
    U.phase = 'available';
    renderUpdate();
    return downloadUpdate();
  }, updateFailed);
}

function downloadUpdate() {
  if (!U.latest) return checkUpdate();
  if (U.phase === 'downloading' || U.phase === 'applying' || U.phase === 'restarting') return Promise.resolve(false);
  U.phase = 'downloading';
  U.done = 0;
  U.total = U.size;
  renderUpdate();
  return ipc('update_download').then(function () {
    U.ready = true;
    U.phase = 'ready';
    renderUpdate();
    offerInstallToast();
    return true;
  }, updateFailed);
}

function installUpdate() {
  if (!U.ready || U.phase === 'applying' || U.phase === 'restarting') return Promise.resolve(false);
  // The update ends the program: the same questions as closing the window.
  return confirmLeaving().then(function (go) {
    if (!go || !U.ready || U.phase === 'applying' || U.phase === 'restarting') return false;
    U.phase = 'applying';
    renderUpdate();
    return ipc('update_apply').then(function () {
      U.phase = 'restarting';
      renderUpdate();
      setStatus('正在重启完成更新…');
      setTimeout(function () { ipc('quit').catch(function () {}); }, UPDATE_QUIT_DELAY);
      return true;
    }, updateFailed);
  });
}

function updateAction() {
  if (updateBusy()) return;
  if (U.phase === 'ready' || U.ready) installUpdate();
  else if (U.latest) downloadUpdate();
  else checkUpdate();
}

function openProductPage() {
  var url = U.pageUrl.indexOf('https://') === 0 ? U.pageUrl : PRODUCT_PAGE;
  ipc('open_path', { path: url }).catch(function () { toast('无法打开官网', 'err'); });
}

function bindUpdateDialog() {
  if (updateDialogBound || !$('qv-dlg-update')) return;
  updateDialogBound = true;
  $('qv-upd-action').addEventListener('click', updateAction);
  $('qv-upd-later').addEventListener('click', function () { settleModal('qv-dlg-update'); });
  $('qv-upd-site').addEventListener('click', openProductPage);
}

function openUpdateDialog() {
  bindUpdateDialog();
  renderUpdate();
  openModal('qv-dlg-update');
  // The action, not the product page, is what Enter should press.
  requestAnimationFrame(function () {
    var action = $('qv-upd-action');
    if (!action.disabled && !$('qv-dlg-update').hidden) action.focus();
  });
  if (!U.latest && !U.ready && !updateBusy()) checkUpdate();
}

function loadUpdateState() {
  bindUpdateDialog();
  return ipc('update_state').then(function (r) {
    var s = r || {};
    U.latest = updateText(s.latest);
    U.notes = updateText(s.notes);
    U.size = updateNumber(s.size);
    U.ready = s.ready === true;
    U.pageUrl = updateText(s.pageUrl);
    if (U.ready) U.phase = 'ready';
    renderUpdate();
  }, function () {});
}
