// The home view, opening and closing archives, new archives, and the routing of dropped and
// pasted files.

// ---- recent list ----------------------------------------------------------------------------

function renderRecent(reply) {
  var list = reply && Array.isArray(reply.recent) ? reply.recent : [];
  var paths = list.filter(function (p) { return typeof p === 'string' && p; });
  var ul = $('qv-recent');
  ul.textContent = '';
  paths.forEach(function (p) {
    var li = document.createElement('li');
    var btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'qv-recent-item';
    btn.title = shownText([named(p)]);
    var ic = icon('file-archive');
    ic.classList.add('qv-kind-archive');
    var text = document.createElement('span');
    text.className = 'qv-recent-text';
    var name = document.createElement('span');
    name.className = 'qv-recent-name';
    showIn(name, [named(basename(p))]);
    var dir = document.createElement('span');
    dir.className = 'qv-recent-dir';
    showIn(dir, [named(dirname(p) || p)]);
    text.append(name, dir);
    btn.append(ic, text);
    btn.addEventListener('click', function () { openPath(p); });
    li.appendChild(btn);
    ul.appendChild(li);
  });
  $('qv-recent-empty').hidden = paths.length > 0;
  $('qv-recent-clear').disabled = paths.length === 0;
}

function loadRecent() {
  return ipc('recent_get').then(renderRecent, function () {});
}

function clearRecent() {
  ipc('recent_clear').then(function () {
    loadRecent();
    toast('已清空最近打开记录', 'ok');
  }, toastErr);
}

// ---- opening and closing --------------------------------------------------------------------

function openWithDialog() {
  return ipc('pick_open').then(function (r) {
    if (r && r.path) return openPath(r.path);
    return false;
  }, function (e) { toastErr(e); return false; });
}

// Runs `next` at once when nothing unsaved is at stake, so commands keep their order; otherwise
// after the questions about an edit in the preview pane and about staged changes agreed.
function afterGuard(next) {
  if (QuarvelDoc.dirtyCount(docAtStake()) === 0 && !editingPreviewText()) return Promise.resolve(next());
  return guardPaneEdit().then(function (go) { return go && guardUnsavedDoc(); })
    .then(function (go) { return go ? next() : false; });
}

function openPath(path, password, force) {
  var run = function () {
    setStatus(['正在打开 ', named(path), ' …']);
    var attempt = function (pw) {
      return withProgress('正在打开压缩包', function () { return ipc('open', { path: path, password: pw || null }); });
    };
    return withPasswordRetry(attempt, { path: path, name: basename(path), password: password }).then(function (r) {
      showOpened(r || {}, path);
      return true;
    }, function (e) {
      if (e && e.code === 3) { setStatus('已取消'); return false; }
      setStatus('打开失败');
      showMessage('无法打开压缩包', [named(basename(path))], [errMessage(e)]);
      return false;
    });
  };
  return force || password ? Promise.resolve(run()) : afterGuard(run);
}

function showOpened(r, path) {
  S.path = r.path || path;
  S.fileSize = Number(r.size) || 0;
  S.format = String(r.format || '').toUpperCase();
  S.encoding = 'auto';
  S.doc = D.physicalDoc({ path: S.path, format: r.format, entries: r.entries || [], isVolume: r.isVolume });
  resetBrowseState();
  rebuildEntries();
  refreshTitle();
  showView('browse');
  renderEntries();
  setStatus(['已打开 ', named(basename(S.path)), ' · ' + S.entries.length + ' 个条目 · ' + S.format]);
  listEl().focus({ preventScroll: true });
  loadRecent();
}

function resetBrowseState() {
  S.expanded = new Set();
  S.selected = new Set();
  S.anchor = -1;
  S.selAnchor = null;
  S.search = '';
  S.viewFlat = false;
  $('qv-search').value = '';
  $('qv-search-clear').hidden = true;
  listEl().scrollTop = 0;
  resetThumbs();
}

function resetDocState() {
  if (S.path) ipc('close').catch(function () {});
  dropPaneEdit();
  S.path = null;
  S.fileSize = 0;
  S.doc = null;
  S.format = '';
  S.encoding = 'auto';
  S.entries = [];
  resetBrowseState();
  S.viewItems = [];
  refreshTitle();
}

function closeArchive() {
  return afterGuard(function () {
    resetDocState();
    showView('home');
    setStatus('就绪');
    return true;
  });
}

function goHome() {
  if (S.doc) return closeArchive();
  showView('home');
  return Promise.resolve(true);
}

// While a batch runs the page holds no document: one made now would be replaced by the batch's
// restore without a question.
function refusedDuringBatch() {
  if (!batchActive) return false;
  toast('批量任务进行中，请稍候', 'warn');
  return true;
}

function newVirtualDoc() {
  if (refusedDuringBatch()) return Promise.resolve(false);
  if (busy) { toast('已有任务正在进行', 'err'); return Promise.resolve(false); }
  return afterGuard(function () {
    resetDocState();
    showDoc(D.virtualDoc(CFG && CFG.format ? CFG.format : 'zip'));
    setStatus('新压缩包（未保存）：把文件拖进来，或点工具栏「添加」');
    return true;
  });
}

// Shows a document with nothing in the session behind it: a new archive.
function showDoc(doc) {
  S.doc = doc;
  S.format = doc.format;
  rebuildEntries();
  refreshTitle();
  showView('browse');
  renderEntries();
}

function startVirtualDoc(paths) {
  return newVirtualDoc().then(function (made) {
    if (!made) return 0;
    return docAddDiskFiles(paths, '').then(function (n) {
      if (n) setStatus('已加入待打包清单：' + n + ' 项（保存后生效）');
      return n;
    });
  });
}

// ---- dropped and pasted files ---------------------------------------------------------------

function dropped(paths, x, y) {
  var list = Array.isArray(paths) ? paths.map(String).filter(Boolean) : [];
  if (!list.length || refusedDuringBatch()) return;
  if (busy) { toast('已有任务正在进行，请稍候', 'warn'); return; }
  // The new-archive dialog takes files; any other dialog is answered first, whatever lies behind it.
  var top = topModal();
  if (top && top !== NEW_DIALOG) { toast('请先完成或关闭当前对话框，再拖入文件', 'warn'); return; }
  if (top) { newArchiveDialogAdd(list); return; }
  var hasPoint = typeof x === 'number' && typeof y === 'number';
  var ratio = window.devicePixelRatio || 1;
  var at = hasPoint ? document.elementFromPoint(x / ratio, y / ratio) : null;
  if (S.view === 'browse' && S.doc) {
    if (!canEditArchive()) { toast(READONLY_TEXT, 'err'); return; }
    var folder = at ? dropFolderAt(at) : null;
    doAdd(list, folder === null ? currentFolder() : folder);
    return;
  }
  if (at && at.closest && at.closest('#qv-pack-card')) { startVirtualDoc(list); return; }
  var archives = list.filter(isArchivePath);
  var plain = list.filter(function (p) { return !isArchivePath(p); });
  if (!plain.length) { openDroppedArchives(archives, ''); return; }
  // The archives wait until the plain files are in the new archive: whatever replaces it then
  // meets the unsaved-changes question.
  startVirtualDoc(plain).then(function (added) {
    if (!added || !archives.length) return;
    var note = '其余普通文件已加入新压缩包';
    if (archives.length === 1) toast(note, 'ok');
    openDroppedArchives(archives, note);
  });
}

function openDroppedArchives(archives, note) {
  // `guarded`: the unsaved-changes guard has already agreed.
  var openFirst = function (guarded) {
    return openPath(archives[0], undefined, guarded).then(function (opened) {
      if (opened && archives.length > 1) toast(['已打开 ', named(basename(archives[0])), '，其余 ' + (archives.length - 1) + ' 个压缩包未处理'], 'ok');
      return opened;
    });
  };
  if (archives.length === 1) return openFirst(false);
  var choose = function (guarded) {
    return confirmDialog({
      title: '检测到 ' + archives.length + ' 个压缩包',
      body: '可以批量智能解压全部压缩包（同名文件自动重命名），也可以只打开第一个。' + (note ? '\n' + note : ''),
      confirm: '批量解压', danger: false, alt: '只打开第一个'
    }).then(function (answer) {
      if (answer === 'cancel') return false;
      if (answer === 'ok') return batchExtract(archives, isVirtual() ? S.doc : null);
      return openFirst(guarded);
    });
  };
  // The batch keeps a new archive (it has nothing in the session); staged changes of an opened
  // archive are asked about first.
  return isVirtual() ? choose(false) : afterGuard(function () { return choose(true); });
}

function pasteFiles() {
  if (refusedDuringBatch()) return;
  ipc('clipboard_files').then(function (r) {
    var paths = r && Array.isArray(r.paths) ? r.paths : [];
    if (!paths.length) { toast('剪贴板中没有可添加的文件（请先在文件管理器中复制文件或文件夹）', 'warn'); return; }
    dropped(paths);
  }, toastErr);
}

function bindHome() {
  $('qv-home-open').addEventListener('click', openWithDialog);
  $('qv-recent-clear').addEventListener('click', clearRecent);
  $('qv-pack-card').addEventListener('click', function () {
    if (refusedDuringBatch()) return;
    ipc('pick_files').then(function (r) {
      var paths = r && Array.isArray(r.paths) ? r.paths : [];
      if (paths.length) startVirtualDoc(paths);
    }, toastErr);
  });
  $('qv-pack-card').addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); $('qv-pack-card').click(); }
  });
  document.addEventListener('paste', function (ev) {
    if (inField(document.activeElement)) return;
    var top = topModal();
    if (top && top !== 'qv-dlg-new') return;
    ev.preventDefault();
    pasteFiles();
  });
}
