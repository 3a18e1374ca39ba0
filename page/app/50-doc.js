// Staged operations on the open document: add, delete, rename, new folder, move, batch rename,
// comment, the unsaved-changes guard and the refresh after a rewrite.

var D = window.QuarvelDoc;
var READONLY_TEXT = '当前格式为只读，不能修改压缩包';

function rebuildEntries() {
  S.entries = S.doc ? D.viewEntries(S.doc.items) : [];
}

// What an entry row stands for, whatever its position: the archive entry, or the added file.
function entryIdentity(e) {
  return e.i >= 0 ? 'a' + e.i : 'f' + e.src + '>' + e.name;
}

// The row keys of files are positions in S.entries, which a rebuild shifts (an addition that
// replaces an entry, a removal): the selection, the focus row and the range anchor follow their
// entries, and leave what is gone.
function refreshDoc() {
  var before = S.entries;
  var focusRowBefore = focusRow();
  var focusKey = focusRowBefore ? focusRowBefore.key : null;
  rebuildEntries();
  var at = new Map();
  S.entries.forEach(function (e, pos) { at.set(entryIdentity(e), pos); });
  var follow = function (key) {
    if (!key || key.slice(0, 2) !== 'e:') return key;
    var old = before[Number(key.slice(2))];
    var pos = old ? at.get(entryIdentity(old)) : undefined;
    return pos === undefined ? null : 'e:' + pos;
  };
  var selected = new Set();
  S.selected.forEach(function (key) { var k = follow(key); if (k) selected.add(k); });
  S.selected = selected;
  refreshTitle();
  renderEntries();
  var focus = follow(focusKey);
  S.anchor = focus ? indexOfKey(focus) : -1;
  hiddenFocusKey = S.anchor < 0 && focus && hiddenRow(focus) ? focus : null;
  S.selAnchor = follow(S.selAnchor);
  selectionChanged();
}

function docMarkDirty() {
  if (!S.doc) return;
  S.doc.dirty = true;
  refreshTitle();
  refreshBrowseChrome();
}

function docClearDirty() {
  if (!S.doc) return;
  S.doc.dirty = false;
  D.syncSaved(S.doc);
  refreshTitle();
  refreshBrowseChrome();
}

function arcIndex(pos) {
  var e = S.entries[pos];
  return e && e.i >= 0 ? e.i : undefined;
}

function arcIndices(positions) {
  var out = [];
  positions.forEach(function (p) { var i = arcIndex(p); if (i !== undefined) out.push(i); });
  return out;
}

// Refuses user edits of a read-only document; true when the edit may go on.
function editAllowed() {
  if (!S.doc) return false;
  if (S.doc.readonly) { toast(READONLY_TEXT, 'err'); return false; }
  return true;
}

function two(v) { return (v < 10 ? '0' : '') + v; }

function localTime(unixSeconds) {
  if (!(unixSeconds > 0)) return '';
  var d = new Date(unixSeconds * 1000);
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

// Selects the rows of the given paths after a redraw. In the tree, a path that a collapsed folder
// hides is selected too, as its row's key.
function selectPaths(paths) {
  var want = new Set(paths);
  var hidden = new Set(paths);
  S.selected = new Set();
  S.anchor = -1;
  hiddenFocusKey = null;
  S.viewItems.forEach(function (it, k) {
    if (!want.has(it.path)) return;
    S.selected.add(it.key);
    hidden.delete(it.path);
    if (S.anchor < 0) S.anchor = k;
  });
  if (hidden.size && !searchText() && !S.viewFlat) {
    S.entries.forEach(function (e, pos) { if (!e.isDir && hidden.has(T.cleanPath(e.name))) S.selected.add('e:' + pos); });
    hidden.forEach(function (path) { if (foldersOfEntries().has(path)) S.selected.add('d:' + path); });
  }
  S.selAnchor = S.anchor >= 0 ? S.viewItems[S.anchor].key : null;
  if (S.anchor >= 0) scrollRowIntoView(S.anchor);
  selectionChanged();
}

// ---- adding ---------------------------------------------------------------------------------

function docAddDiskFiles(paths, folder) {
  var doc = S.doc;
  return ipc('path_stats', { paths: paths }).then(function (r) { return r; }, function () { return null; }).then(function (r) {
    if (S.doc !== doc) return 0;
    var stats = r && Array.isArray(r.stats) ? r.stats : (Array.isArray(r) ? r : []);
    var added = 0;
    var refused = [];
    paths.forEach(function (p, k) {
      // Named as the archive will store it: "d\f" lands at d/f.
      var name = D.storedPath(basename(p));
      if (!name) return;
      var st = stats[k] || {};
      var target = folder ? folder + '/' + name : name;
      if (D.addClash(doc.items, target, !!st.isDir)) { refused.push(target); return; }
      doc.items = D.evictAt(doc.items, target, !!st.isDir);
      doc.items.push(D.diskItem(p, target, { size: st.size || 0, isDir: !!st.isDir, mtime: localTime(st.mtime) }));
      added++;
    });
    if (added) {
      if (folder) T.ancestorPaths(folder).forEach(function (f) { S.expanded.add(f); });
      doc.dirty = true;
      refreshDoc();
    }
    if (refused.length) toast(joinMessage('包内已存在同名条目：', namesJoined(refused, '、')), 'err');
    return added;
  });
}

function doAdd(files, folder) {
  if (!editAllowed()) return Promise.resolve(0);
  var dest = folder === undefined ? currentFolder() : folder;
  return docAddDiskFiles(files, dest).then(function (n) {
    if (n) {
      setStatus(['已加入待打包清单：' + files.length + ' 项 → '].concat(dest ? ['包内 ', named(dest)] : ['包根目录'], ['（保存后生效）']));
      toast('已加入待打包清单（保存后生效）', 'ok');
    }
    return n;
  });
}

function pickAndAdd() {
  if (!editAllowed()) return;
  var folder = currentFolder();
  ipc('pick_files').then(function (r) {
    var paths = r && Array.isArray(r.paths) ? r.paths : [];
    if (paths.length) return doAdd(paths, folder);
  }).catch(toastErr);
}

// ---- delete ---------------------------------------------------------------------------------

// What a selected row names for a staged operation: a folder row its path (its records and
// everything beneath it, not a file of its name), a file row its own item, since two entries may
// share one name.
function rowTarget(row) {
  if (row.isDir) return { path: row.path, item: null, folder: true };
  var item = itemForRow(row);
  return item ? { path: item.path, item: item } : null;
}

function rowTargets(rows) {
  return rows.map(rowTarget).filter(Boolean);
}

function doDelete() {
  if (!editAllowed()) return Promise.resolve(false);
  var sel = selectedItems();
  var tops = D.outermostTargets(rowTargets(sel));
  if (!tops.length) return Promise.resolve(false);
  var hasFolder = sel.some(function (it) { return it.isDir; });
  var body = '将移除选中的 ' + tops.length + ' 项' + (hasFolder ? '（文件夹会连同全部内容一起移除）' : '') + '。\n' +
    '变更先暂存，保存（Ctrl+S）后才写入压缩包；保存前关闭可放弃。';
  var doc = S.doc;
  return confirmDialog({ title: '从压缩包中移除', body: body, confirm: '移除' }).then(function (answer) {
    if (answer !== 'ok' || S.doc !== doc) return false;
    doc.items = D.removeTargets(doc.items, tops);
    S.selected = new Set();
    doc.dirty = true;
    refreshDoc();
    setStatus('已标记移除 ' + tops.length + ' 项（保存后生效）');
    toast('已标记移除（保存后生效）', 'ok');
    return true;
  });
}

// ---- rename ---------------------------------------------------------------------------------

// The document item behind a view row: by path for folders, else by archive index or source.
function itemForRow(row) {
  if (!S.doc || !row || !row.e) return null;
  var items = S.doc.items;
  for (var k = 0; k < items.length; k++) {
    var it = items[k];
    if (it.deleted) continue;
    if (row.isDir ? it.isDir && it.path === row.path
      : (row.e.i >= 0 ? it.backing === 'archive' && it.i === row.e.i : it.src === row.e.src && it.path === row.path)) return it;
  }
  return null;
}

function docRenamePath(item, newPath) {
  var old = item.path;
  if (!D.renamePath(S.doc.items, item, newPath)) return false;
  if (item.isDir && item.path !== old) {
    var moved = new Set();
    S.expanded.forEach(function (p) {
      moved.add(p === old || p.indexOf(old + '/') === 0 ? item.path + p.slice(old.length) : p);
    });
    S.expanded = moved;
  }
  return true;
}

// Same-named visible row in the folder, ignoring case; for a row a collapsed folder hides, the
// same-named entry or folder there.
function siblingNamed(row, name) {
  var folder = T.parentPath(row.path);
  var low = name.toLowerCase();
  var clash = function (path) { return T.parentPath(path) === folder && basename(path).toLowerCase() === low; };
  if (indexOfKey(row.key) >= 0) return S.viewItems.some(function (it) { return it !== row && clash(it.path); });
  var paths = S.entries.map(function (e) { return T.cleanPath(e.name); }).concat(Array.from(foldersOfEntries().keys()));
  return paths.some(function (p) { return p !== row.path && clash(p); });
}

var renameSettle = null;

function doRename() {
  if (!editAllowed()) return;
  var row = renameTarget();
  var item = row ? itemForRow(row) : null;
  if (!item) { if (S.selected.size) toast('该项目不可重命名', 'err'); return; }
  var input = $('qv-rename-input');
  showIn($('qv-rename-old'), [named(item.path)]);
  $('qv-rename-error').hidden = true;
  input.value = basename(item.path);
  refreshShownField('qv-rename-input');
  renameSettle = function (commit) {
    if (!commit) { renameSettle = null; settleModal('qv-dlg-rename'); return; }
    var name = input.value.trim();
    if (!name || name === basename(item.path)) { renameSettle = null; settleModal('qv-dlg-rename'); return; }
    var err = D.badSegment(name) ? '名称不能包含 \\ 或 /，也不能是 . 或 ..'
      : siblingNamed(row, name) ? '当前目录已存在同名条目' : '';
    if (err) {
      $('qv-rename-error').textContent = err;
      $('qv-rename-error').hidden = false;
      return;
    }
    renameSettle = null;
    settleModal('qv-dlg-rename');
    var parent = T.parentPath(item.path);
    if (!docRenamePath(item, parent ? parent + '/' + name : name)) { toast('与包内已有条目重名', 'err'); return; }
    S.doc.dirty = true;
    refreshDoc();
    selectPaths([item.path]);
    setStatus(['已重命名为 ', named(name), '（保存后生效）']);
    toast(['已重命名为 ', named(name), '（保存后生效）'], 'ok');
  };
  openModal('qv-dlg-rename', function () { renameSettle(false); });
  requestAnimationFrame(function () {
    input.focus();
    var dot = item.isDir ? -1 : input.value.lastIndexOf('.');
    input.setSelectionRange(0, dot > 0 ? dot : input.value.length);
  });
}

// ---- new folder and in-place rename ---------------------------------------------------------

function docMkdir() {
  if (!editAllowed()) return;
  var parent = currentFolder();
  var name = D.newFolderName(S.doc.items, parent);
  var path = parent ? parent + '/' + name : name;
  var item = D.virtualItem(path);
  S.doc.items.push(item);
  if (parent) T.ancestorPaths(parent).forEach(function (p) { S.expanded.add(p); });
  S.doc.dirty = true;
  refreshDoc();
  selectPaths([path]);
  beginInlineRename(item);
}

function beginInlineRename(item) {
  var k = indexOfKey('d:' + item.path);
  if (k < 0) k = S.viewItems.findIndex(function (it) { return it.path === item.path; });
  var row = k >= 0 ? rowEls.get(S.viewItems[k].key) : null;
  if (!row) return;
  var label = row.querySelector('.qv-name');
  var input = document.createElement('input');
  input.className = 'qv-inline-rename';
  input.dir = 'auto';
  input.value = basename(item.path);
  input.setAttribute('aria-label', '名称');
  label.replaceWith(input);
  var done = false;
  var finish = function (commit) {
    if (done) return;
    var name = input.value.trim();
    if (commit && name !== basename(item.path)) {
      if (!name || D.badSegment(name)) { toast('名称不能为空、不能含 \\ 或 /，也不能是 . 或 ..', 'err'); input.focus(); return; }
      var parent = T.parentPath(item.path);
      if (!docRenamePath(item, parent ? parent + '/' + name : name)) { toast('已存在同名条目', 'err'); input.focus(); return; }
      done = true;
      S.doc.dirty = true;
      refreshDoc();
      selectPaths([item.path]);
      listEl().focus();
      return;
    }
    done = true;
    renderEntries();
    listEl().focus();
  };
  input.addEventListener('keydown', function (ev) {
    ev.stopPropagation();
    if (composingKey(ev)) return;
    if (ev.key === 'Enter') { ev.preventDefault(); finish(true); }
    else if (ev.key === 'Escape') { ev.preventDefault(); finish(false); }
  });
  input.addEventListener('mousedown', function (ev) { ev.stopPropagation(); });
  commitOnLeaving(input, function () { if (!done) finish(true); });
  input.focus();
  input.select();
}

// An in-place field commits when the user leaves it within the page (a click elsewhere, Tab). A
// window that loses the focus (another window activated, this one minimised) takes it from the
// field too, but the user has not left the field: it stays open with its text, and gets the focus
// back with the window, so the keys typed then go on into it.
function commitOnLeaving(input, commit) {
  input.addEventListener('blur', function () {
    if (document.hasFocus()) { commit(); return; }
    window.addEventListener('focus', function () {
      if (input.isConnected && document.activeElement !== input) input.focus();
    }, { once: true });
  });
}

// ---- move -----------------------------------------------------------------------------------

function docMoveItems(keys, folder) {
  if (!editAllowed()) return false;
  var targets = [];
  keys.forEach(function (key) {
    var row = rowForKey(key);
    var t = row ? rowTarget(row) : null;
    if (t) targets.push(t);
  });
  var plan = D.planMove(S.doc.items, targets, folder, T.directoryPaths(S.entries));
  if (plan.error) { toast(plan.error, 'err'); return false; }
  var moved = D.applyPlan(plan);
  if (!moved) return false;
  if (folder) T.ancestorPaths(folder).forEach(function (p) { S.expanded.add(p); });
  S.doc.dirty = true;
  refreshDoc();
  selectPaths(plan.moves.map(function (m) { return m.to; }));
  setStatus('已移动 ' + moved + ' 项（保存后生效）');
  toast('已移动 ' + moved + ' 项（保存后生效）', 'ok');
  return true;
}

// ---- batch rename ---------------------------------------------------------------------------

var batchTargets = [];

function batchRule() {
  return {
    find: $('qv-br-find').value, replace: $('qv-br-replace').value, prefix: $('qv-br-prefix').value,
    suffix: $('qv-br-suffix').value, numbering: $('qv-br-number').checked
  };
}

function refreshBatchPreview() {
  var plan = D.batchPlan(batchTargets.map(function (r) { return { name: r.path, isDir: r.isDir }; }), batchRule());
  var list = $('qv-br-preview');
  list.textContent = '';
  var changed = 0;
  batchTargets.forEach(function (r, k) {
    var line = document.createElement('div');
    var old = basename(r.path);
    if (plan[k] !== old) {
      changed++;
      appendShown(line, [named(old), asIs('  →  ')]);
      var b = document.createElement('b');
      showIn(b, [named(plan[k])]);
      line.appendChild(b);
    } else {
      line.className = 'qv-dim';
      showIn(line, [named(old)]);
    }
    list.appendChild(line);
  });
  $('qv-br-count').textContent = changed + ' 项将改变';
  $('qv-br-apply').disabled = changed === 0;
  return plan;
}

function openBatchRename() {
  if (!editAllowed() || !S.selected.size) return;
  batchTargets = selectedItems().filter(function (r) { return r.e; });
  if (!batchTargets.length) { toast('选中的条目不可重命名（无显式条目）', 'err'); return; }
  $('qv-br-line').textContent = '对选中的 ' + batchTargets.length + ' 项按规则重命名（子文件夹内容自动级联）。';
  ['qv-br-find', 'qv-br-replace', 'qv-br-prefix', 'qv-br-suffix'].forEach(function (id) { $(id).value = ''; });
  $('qv-br-number').checked = false;
  refreshBatchPreview();
  openModal('qv-dlg-batch');
}

function applyBatchRename() {
  var plan = refreshBatchPreview();
  var changing = [];
  batchTargets.forEach(function (r, k) { if (plan[k] !== basename(r.path)) changing.push({ row: r, name: plan[k] }); });
  // Every target the preview lists is renamed, also one inside a changing folder: the deepest
  // first, each found before a folder above it moves it.
  var depth = function (c) { return c.row.path.split('/').length; };
  changing.sort(function (a, b) { return depth(b) - depth(a); });
  var renamed = [];
  changing.forEach(function (c) {
    var item = itemForRow(c.row);
    if (!item) return;
    var parent = T.parentPath(item.path);
    if (docRenamePath(item, parent ? parent + '/' + c.name : c.name)) renamed.push(item);
  });
  settleModal('qv-dlg-batch');
  var applied = renamed.length;
  if (!applied) { toast('没有可应用的重命名（存在同名冲突）', 'err'); return; }
  S.doc.dirty = true;
  refreshDoc();
  selectPaths(renamed.map(function (it) { return it.path; }));
  setStatus('已暂存 ' + applied + ' 项重命名（保存后生效）');
  toast('已暂存 ' + applied + ' 项重命名（保存后生效）', 'ok');
}

// ---- comment --------------------------------------------------------------------------------

function openCommentModal() {
  if (!isPhysical() || !S.path) return;
  var doc = S.doc;
  var area = $('qv-comment-text');
  var err = $('qv-comment-error');
  var save = $('qv-comment-save');
  err.hidden = true;
  var show = function (text, zip) {
    area.disabled = !zip;
    area.value = zip ? text : '';
    save.disabled = !zip;
    if (!zip) { err.textContent = '当前格式不支持注释（仅 ZIP）'; err.hidden = false; }
  };
  openModal('qv-dlg-comment');
  if (doc.comment !== undefined) { show(doc.comment, true); return; }
  area.value = '';
  area.disabled = true;
  save.disabled = true;
  ipc('comment_get').then(function (r) {
    if (S.doc !== doc) return;
    if (!r || !r.isZip) { show('', false); return; }
    doc.comment = r.comment || '';
    doc.savedComment = r.comment || '';
    show(doc.comment, true);
    area.focus();
  }, function (e) {
    settleModal('qv-dlg-comment');
    toastErr(e);
  });
}

function stageComment() {
  var doc = S.doc;
  var typed = $('qv-comment-text').value;
  settleModal('qv-dlg-comment');
  if (!doc || typeof doc.comment !== 'string') return;
  var text = keptLineEnds(doc.comment, typed);
  if (text === doc.comment) return;
  doc.comment = text;
  docMarkDirty();
  setStatus('注释已暂存（保存后生效）');
  toast('注释已暂存，保存（Ctrl+S）后写入压缩包', 'ok');
}

// ---- unsaved changes and rewrites -----------------------------------------------------------

// The document whose unsaved changes are at stake: the open one, or the new archive a running
// batch queue keeps aside.
function docAtStake() { return S.doc || batchHeld; }

function guardUnsavedDoc() {
  if (!S.doc && D.dirtyCount(batchHeld) > 0) {
    // It is shown again when the queue ends; until then it can be neither saved nor given up.
    toast('批量任务进行中，请稍候', 'warn');
    return Promise.resolve(false);
  }
  var doc = S.doc;
  var n = D.dirtyCount(doc);
  if (!doc || n === 0) return Promise.resolve(true);
  var name = doc.path ? basename(doc.path) : '未命名压缩包';
  return confirmDialog({
    title: '有未保存的更改', body: [['「', named(name), '」有 ' + n + ' 项未保存的更改，继续操作将丢失它们。']],
    confirm: '保存', danger: false, alt: '放弃更改'
  }).then(function (answer) {
    if (answer === 'cancel') return false;
    if (answer === 'alt') return true;
    return Promise.resolve(saveDoc()).then(function () { return !S.doc || !S.doc.dirty; }, function () { return false; });
  });
}

function noteUnsavedEffect(what) {
  var n = pendingCount();
  if (n > 0) toast('注意：' + n + ' 项未保存的更改不会反映在' + what + '中', 'warn');
}

function applyRewrite(reply, clean) {
  var doc = S.doc;
  if (!doc || !reply) return;
  var fresh = D.archiveItems(reply.entries || []);
  if (reply.path) doc.path = reply.path;
  var followEdit = editTargetFollower();
  if (clean || D.changeCount(doc) === 0) {
    doc.items = fresh;
    doc.dirty = false;
    D.syncSaved(doc);
  } else {
    // An entry keeps its index when the entry there still has its name; a name stored twice
    // must not send both items to the first of them.
    var byIndex = new Map();
    var byPath = new Map();
    fresh.forEach(function (it) {
      byIndex.set(it.i, it);
      if (!byPath.has(it.path)) byPath.set(it.path, it);
    });
    doc.items = doc.items.filter(function (it) {
      if (it.backing !== 'archive') return true;
      var there = byIndex.get(it.i);
      var match = there && there.path === it.origPath ? there : byPath.get(it.path) || byPath.get(it.origPath);
      if (!match) return false;
      it.i = match.i;
      it.key = 'a' + match.i;
      return true;
    });
  }
  followEdit();
  rebuildEntries();
  var dirs = T.directoryPaths(S.entries);
  S.expanded = new Set(Array.from(S.expanded).filter(function (p) { return dirs.has(p); }));
  S.selected = new Set();
  S.anchor = -1;
  S.selAnchor = null;
  resetThumbs();
  refreshTitle();
  renderEntries();
}

function bindDocDialogs() {
  $('qv-rename-ok').addEventListener('click', function () { if (renameSettle) renameSettle(true); });
  $('qv-rename-cancel').addEventListener('click', closeTopModal);
  $('qv-rename-input').addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter' || composingKey(ev) || !renameSettle) return;
    ev.preventDefault();
    ev.stopPropagation();
    renameSettle(true);
  });
  ['qv-br-find', 'qv-br-replace', 'qv-br-prefix', 'qv-br-suffix', 'qv-br-number'].forEach(function (id) {
    $(id).addEventListener('input', refreshBatchPreview);
  });
  $('qv-br-apply').addEventListener('click', applyBatchRename);
  $('qv-br-cancel').addEventListener('click', closeTopModal);
  $('qv-comment-save').addEventListener('click', stageComment);
  $('qv-comment-cancel').addEventListener('click', closeTopModal);
}
