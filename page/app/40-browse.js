// The browse view's list: visible rows and their order, the virtual list, selection by mouse and
// keyboard, search, and dragging rows.

var T = window.QuarvelTree;
var ROW_H = 28;
var OVERSCAN = 18;
var PAGE_ROWS = 12;
var renderGen = 0;
var rowEls = new Map();  // key -> rendered row element

// ---- file kinds -----------------------------------------------------------------------------

var FILE_KINDS = [
  ['image', 'image', 'png jpg jpeg gif webp bmp ico svg avif heic tif tiff'],
  ['code', 'file-code', 'rs js mjs cjs ts tsx jsx json css scss html htm py c h cpp hpp cs java go rb php sh ps1 bat sql toml yml yaml'],
  ['text', 'file-text', 'txt md markdown log csv tsv ini cfg conf xml properties env'],
  ['archive', 'file-archive', 'zip 7z rar tar gz bz2 xz zst tgz cab iso jar apk msix appx'],
  ['media', 'film', 'mp3 wav flac aac ogg m4a wma mp4 mkv mov avi webm wmv flv'],
  ['doc', 'file-type', 'pdf doc docx xls xlsx ppt pptx rtf epub']
].map(function (k) { return { kind: k[0], icon: k[1], ext: new Set(k[2].split(' ')) }; });
var RASTER_EXT = new Set('png jpg jpeg gif webp bmp ico'.split(' '));
var TEXT_EXT = new Set('txt md markdown log csv tsv ini cfg conf xml json js ts py rs c h cpp java css html htm yml yaml toml bat sql sh props env'.split(' '));

function extOf(name) {
  var seg = basename(name);
  var dot = seg.lastIndexOf('.');
  return dot < 0 ? '' : seg.slice(dot + 1).toLowerCase();
}

function fileKind(name, isDir) {
  if (isDir) return { kind: 'folder', icon: 'folder' };
  var ext = extOf(name);
  for (var k = 0; k < FILE_KINDS.length; k++) if (FILE_KINDS[k].ext.has(ext)) return FILE_KINDS[k];
  return { kind: 'other', icon: 'file' };
}

function inlinePreviewable(name) {
  var ext = extOf(name);
  return RASTER_EXT.has(ext) || TEXT_EXT.has(ext);
}

// ---- visible rows and their order -----------------------------------------------------------

// Orders and lower-cased names are computed once per entry list and sort key, then reused by the
// flat view, search and every expansion.
var orderCache = { entries: null, key: '', flat: null, lower: null, tree: new Map() };

function orderFor() {
  var sig = S.sortKey + (S.sortAsc ? '+' : '-');
  if (orderCache.entries !== S.entries || orderCache.key !== sig) {
    orderCache = { entries: S.entries, key: sig, flat: null, lower: null, tree: new Map() };
  }
  return orderCache;
}

function sortValue(row, key) {
  var e = row.e;
  if (key === 'size' || key === 'packed') return e ? Number(e[key]) || 0 : 0;
  if (key === 'method') return e && !row.isDir ? String(e.method || '').toLowerCase() : '';
  if (key === 'mtime') return e ? String(e.mtime || '') : '';
  return '';
}

function compareRows(a, b) {
  var key = S.sortKey;
  var r = 0;
  if (key !== 'name') {
    var va = sortValue(a, key);
    var vb = sortValue(b, key);
    r = va < vb ? -1 : va > vb ? 1 : 0;
  }
  if (!r) r = naturalCompare(a.disp, b.disp);
  return S.sortAsc ? r : -r;
}

// Folders first in the tree, whatever the direction; the permutation of each folder is kept.
function sortTreeRows(rows) {
  if (!rows.length) return rows;
  var cache = orderFor().tree;
  var prefix = T.parentPath(rows[0].path);
  var perm = cache.get(prefix);
  if (!perm || perm.length !== rows.length) {
    perm = rows.map(function (_, k) { return k; });
    perm.sort(function (x, y) {
      var a = rows[x];
      var b = rows[y];
      if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
      return compareRows(a, b);
    });
    cache.set(prefix, perm);
  }
  return perm.map(function (k) { return rows[k]; });
}

function flatRow(i) {
  var e = S.entries[i];
  return { key: 'e:' + i, i: i, e: e, disp: String(e.name), path: T.cleanPath(e.name), isDir: !!e.isDir, depth: 0 };
}

function flatOrder() {
  var c = orderFor();
  if (!c.flat) {
    var rows = S.entries.map(function (_, i) { return flatRow(i); });
    rows.sort(compareRows);
    c.flat = rows.map(function (r) { return r.i; });
  }
  return c.flat;
}

function lowerNames() {
  var c = orderFor();
  if (!c.lower) c.lower = S.entries.map(function (e) { return String(e.name).toLowerCase(); });
  return c.lower;
}

function searchText() { return (S.search || '').trim(); }

function visibleItems() {
  var q = searchText().toLowerCase();
  if (q) {
    var lower = lowerNames();
    return flatOrder().filter(function (i) { return lower[i].indexOf(q) >= 0; }).map(flatRow);
  }
  if (S.viewFlat) return flatOrder().map(flatRow);
  return T.flattenTree(S.entries, S.expanded, sortTreeRows);
}

// ---- rendering ------------------------------------------------------------------------------

function listEl() { return $('qv-list'); }

function renderEntries() {
  closeMenus(false);
  S.viewItems = S.doc ? visibleItems() : [];
  renderGen++;
  if (S.anchor >= S.viewItems.length) S.anchor = S.viewItems.length - 1;
  renderIdentity();
  refreshSortMarks();
  refreshBrowseChrome();
  refreshPreview();
  var body = $('qv-list-body');
  body.textContent = '';
  rowEls.clear();
  body.style.height = S.viewItems.length * ROW_H + 'px';
  var empty = $('qv-list-empty');
  empty.hidden = S.viewItems.length > 0 || !S.doc;
  if (!S.viewItems.length) {
    var searching = !!searchText();
    $('qv-empty-title').textContent = searching ? '没有匹配的条目' : '这个压缩包是空的';
    $('qv-empty-hint').textContent = searching ? '试试更短的关键词，或清除搜索回到树状视图'
      : (S.doc && !canEditArchive() ? '该格式为只读，仅可浏览与解压' : '把文件拖进窗口即可添加到当前目录');
  }
  renderWindow();
}

// Rows exist for the visible part plus an overscan; the focus row stays rendered.
function renderWindow() {
  var list = listEl();
  var head = $('qv-colhead').offsetHeight;
  var top = Math.max(0, list.scrollTop - head);
  var first = Math.max(0, Math.floor(top / ROW_H) - OVERSCAN);
  var last = Math.min(S.viewItems.length - 1, Math.ceil((top + list.clientHeight) / ROW_H) + OVERSCAN);
  var want = new Set();
  for (var k = first; k <= last; k++) want.add(k);
  if (S.anchor >= 0 && S.anchor < S.viewItems.length) want.add(S.anchor);
  var body = $('qv-list-body');
  rowEls.forEach(function (el, key) {
    if (!want.has(el.qvIndex) || !S.viewItems[el.qvIndex] || S.viewItems[el.qvIndex].key !== key) {
      el.remove();
      rowEls.delete(key);
    }
  });
  want.forEach(function (k) {
    var item = S.viewItems[k];
    if (!rowEls.has(item.key)) {
      var el = buildRow(item, k);
      rowEls.set(item.key, el);
      body.appendChild(el);
    }
  });
  refreshRowStates();
}

var windowQueued = false;
function queueWindow() {
  if (windowQueued) return;
  windowQueued = true;
  requestAnimationFrame(function () { windowQueued = false; renderWindow(); });
}

function rowId(key) { return 'qv-entry-' + key.replace(':', '-'); }

function cell(cls, text) {
  var c = document.createElement('span');
  c.className = 'qv-cell ' + cls;
  if (text !== undefined) c.textContent = text;
  return c;
}

// The name as shown; in a search, cut into its folder (dim), the matches and what lies between.
// Each name of the path is isolated: its direction moves nothing beside it.
function nameLabel(item) {
  var label = document.createElement('span');
  label.className = 'qv-name';
  var q = searchText();
  if (!q) { showIn(label, [named(item.disp)]); return label; }
  var disp = item.disp;
  var folder = T.parentPath(disp);
  var start = folder ? folder.length + 1 : 0;
  var last = disp.slice(start);
  // The name is matched as it is and shown whole: cut at each separator of the folder, and in the
  // last name at each match.
  var cuts = [];
  for (var s = disp.indexOf('/'); s >= 0 && s < start; s = disp.indexOf('/', s + 1)) cuts.push(s, s + 1);
  var folderCuts = cuts.length;
  var lowerLast = last.toLowerCase();
  var needle = q.toLowerCase();
  var at = 0;
  for (var hit = lowerLast.indexOf(needle); hit >= 0 && needle; hit = lowerLast.indexOf(needle, at)) {
    cuts.push(start + hit, start + hit + needle.length);
    at = hit + needle.length;
  }
  var pieces = T.shownPieces(disp, cuts);
  var isolated = function (parent) {
    var b = document.createElement('bdi');
    parent.appendChild(b);
    return b;
  };
  // The pieces before folderCuts: the folder's names and separators in turn, ending at its last "/".
  if (start) {
    var dim = document.createElement('span');
    dim.className = 'qv-dim';
    for (var f = 0; f < folderCuts; f++) {
      if (!pieces[f]) continue;
      if (f % 2) dim.appendChild(document.createTextNode(pieces[f]));
      else isolated(dim).textContent = pieces[f];
    }
    label.appendChild(dim);
  }
  // The last name alone is the label's own isolate.
  var name = start ? isolated(label) : label;
  if (!start) label.dir = 'auto';
  for (var k = folderCuts; k < pieces.length; k++) {
    if (!pieces[k]) continue;
    if ((k - folderCuts) % 2 === 1) {
      var mark = document.createElement('mark');
      mark.textContent = pieces[k];
      name.appendChild(mark);
    } else {
      name.appendChild(document.createTextNode(pieces[k]));
    }
  }
  return label;
}

function buildRow(item, k) {
  var row = document.createElement('div');
  row.className = 'qv-row';
  row.id = rowId(item.key);
  row.setAttribute('role', 'option');
  row.qvIndex = k;
  row.qvKey = item.key;
  row.style.top = k * ROW_H + 'px';
  var name = cell('qv-c-name');
  name.style.paddingLeft = 8 + 18 * (item.depth || 0) + 'px';
  var tree = !searchText() && !S.viewFlat;
  if (tree && item.isDir) {
    var open = S.expanded.has(item.path);
    var toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.className = 'qv-toggle' + (open ? ' open' : '');
    toggle.tabIndex = -1;
    toggle.setAttribute('aria-label', shownText([open ? '收起 ' : '展开 ', named(item.disp)]));
    toggle.appendChild(icon('chevron-right'));
    toggle.addEventListener('mousedown', function (ev) { ev.stopPropagation(); });
    toggle.addEventListener('click', function (ev) { ev.stopPropagation(); toggleFolder(item.path); });
    name.appendChild(toggle);
  } else if (tree) {
    var spacer = document.createElement('span');
    spacer.className = 'qv-toggle-space';
    name.appendChild(spacer);
  }
  var kind = fileKind(item.path, item.isDir);
  var thumb = !item.isDir && RASTER_EXT.has(extOf(item.path)) ? thumbFor(item) : null;
  var ic = thumb || icon(kind.icon);
  ic.classList.add('qv-kind', 'qv-kind-' + kind.kind);
  name.append(ic, nameLabel(item));
  row.appendChild(name);
  var e = item.e;
  if (item.isDir) {
    row.append(cell('qv-c-size', '—'), cell('qv-c-packed', '—'), cell('qv-c-method', '目录'),
      cell('qv-c-mtime', e && e.mtime ? e.mtime : ''), cell('qv-c-lock'));
  } else {
    var lock = cell('qv-c-lock');
    if (e.encrypted) { lock.appendChild(icon('lock')); lock.title = '已加密'; }
    row.append(cell('qv-c-size', fmtSize(e.size)), cell('qv-c-packed', fmtSize(e.packed)),
      cell('qv-c-method', e.method || '—'), cell('qv-c-mtime', e.mtime || ''), lock);
  }
  return row;
}

function refreshRowStates() {
  rowEls.forEach(function (el, key) {
    var on = S.selected.has(key);
    el.classList.toggle('selected', on);
    el.setAttribute('aria-selected', on ? 'true' : 'false');
    el.classList.toggle('focus', el.qvIndex === S.anchor);
  });
  var list = listEl();
  var focusItem = S.viewItems[S.anchor];
  if (focusItem) list.setAttribute('aria-activedescendant', rowId(focusItem.key));
  else list.removeAttribute('aria-activedescendant');
}

function scrollRowIntoView(k) {
  var list = listEl();
  var head = $('qv-colhead').offsetHeight;
  var top = k * ROW_H;
  var view = list.clientHeight - head;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (top + ROW_H > list.scrollTop + view) list.scrollTop = top + ROW_H - view;
  renderWindow();
}

function refreshSortMarks() {
  document.querySelectorAll('#qv-colhead [data-sort]').forEach(function (h) {
    var on = h.dataset.sort === S.sortKey;
    h.querySelector('.qv-sort-label').textContent = h.dataset.label + (on ? (S.sortAsc ? ' ▲' : ' ▼') : '');
    h.setAttribute('aria-sort', on ? (S.sortAsc ? 'ascending' : 'descending') : 'none');
  });
}

function sortBy(key) {
  if (S.sortKey === key) S.sortAsc = !S.sortAsc;
  else { S.sortKey = key; S.sortAsc = true; }
  keepSelectionRender();
}

// The focus row's key while a collapsed folder hides it: S.anchor, a position among the rows
// shown, is -1 then, but the row stays the focus row while it stays selected. What is added goes
// to its folder, as the user chose, and the focus is on it again when the folder opens.
var hiddenFocusKey = null;

// The focus row: the one shown at S.anchor, else the selected row a collapse hides; null when none.
function focusRow() {
  if (S.viewItems[S.anchor]) return S.viewItems[S.anchor];
  if (S.anchor >= 0 || !hiddenFocusKey || !S.selected.has(hiddenFocusKey)) return null;
  return hiddenRow(hiddenFocusKey);
}

// Redraws and puts the focus row back on the key it stood on.
function keepSelectionRender() {
  var focus = focusRow();
  renderEntries();
  hiddenFocusKey = null;
  if (focus) {
    S.anchor = indexOfKey(focus.key);
    if (S.anchor >= 0) scrollRowIntoView(S.anchor);
    else hiddenFocusKey = focus.key;
  }
  refreshRowStates();
}

function indexOfKey(key) {
  for (var k = 0; k < S.viewItems.length; k++) if (S.viewItems[k].key === key) return k;
  return -1;
}

// ---- folders --------------------------------------------------------------------------------

function toggleFolder(path) {
  if (S.expanded.has(path)) S.expanded.delete(path);
  else S.expanded.add(path);
  keepSelectionRender();
}

function expandAll(open) {
  if (open) S.expanded = T.directoryPaths(S.entries);
  else S.expanded = new Set();
  keepSelectionRender();
}

// Opens the tree at a folder, selects it and scrolls to it.
function revealFolder(path) {
  T.ancestorPaths(T.parentPath(path)).forEach(function (p) { S.expanded.add(p); });
  S.viewFlat = false;
  if (searchText()) clearSearch(true);
  renderEntries();
  var k = indexOfKey('d:' + path);
  if (k >= 0) {
    S.selected = new Set(['d:' + path]);
    S.anchor = k;
    S.selAnchor = 'd:' + path;
    scrollRowIntoView(k);
  }
  refreshBrowseChrome();
}

function openItem(item) {
  if (!item) return;
  if (item.isDir) {
    if (S.viewFlat || searchText()) revealFolder(item.path);
    else toggleFolder(item.path);
    return;
  }
  var pos = Number(item.key.slice(2));
  if (inlinePreviewable(item.path)) doPreview(pos);
  else doOpenExternal(pos);
}

// The folder new items go to: the focus row's folder (a folder row itself), else the root.
function currentFolder() {
  var item = focusRow();
  if (!item || !S.selected.size) return '';
  return item.isDir ? item.path : T.parentPath(item.path);
}

function escapeInBrowse() {
  if (searchText() || $('qv-search').value) clearSearch(false);
  else if (paneIsOpen()) setPaneOpen(false);
  else clearSelection();
}

// List keys (Part of the page-wide key handling, after the shortcuts).
function browseKey(ev) {
  var k = ev.key;
  var ctrl = ev.ctrlKey || ev.metaKey;
  var n = S.viewItems.length;
  var focus = S.viewItems[S.anchor];
  var searching = !!searchText();
  var step = function (to) {
    ev.preventDefault();
    setFocusRow(to, ev.shiftKey);
  };
  if (ctrl && (k === 'a' || k === 'A')) {
    ev.preventDefault();
    if (ev.shiftKey) invertSelection(); else selectAll();
  } else if (ctrl && (k === 'v' || k === 'V')) {
    ev.preventDefault();
    pasteFiles();
  } else if (ctrl || ev.altKey) {
    return;
  } else if (k === 'Delete') {
    if (S.selected.size) { ev.preventDefault(); doDelete(); }
  } else if (k === 'F2') {
    ev.preventDefault();
    doRename();
  } else if (k === 'Enter') {
    ev.preventDefault();
    var sel = selectedItems();
    openItem(focus && S.selected.has(focus.key) ? focus : (sel.length === 1 ? sel[0] : focus));
  } else if (k === 'Backspace') {
    ev.preventDefault();
    if (searching) clearSearch(false);
    else if (focus && focus.isDir && S.expanded.has(focus.path) && !S.viewFlat) toggleFolder(focus.path);
    else if (focus) goToParentRow(focus);
  } else if (k === 'ArrowRight' && !searching) {
    if (!focus || !focus.isDir || S.viewFlat) return;
    ev.preventDefault();
    if (!S.expanded.has(focus.path)) toggleFolder(focus.path);
    else setFocusRow(S.anchor + 1, false);
  } else if (k === 'ArrowLeft' && !searching) {
    ev.preventDefault();
    if (focus && focus.isDir && S.expanded.has(focus.path) && !S.viewFlat) toggleFolder(focus.path);
    else if (focus) goToParentRow(focus);
  } else if (k === 'ArrowDown') {
    step(S.anchor < 0 ? 0 : S.anchor + 1);
  } else if (k === 'ArrowUp') {
    step(S.anchor < 0 ? n - 1 : S.anchor - 1);
  } else if (k === 'Home' || k === 'End') {
    step(k === 'Home' ? 0 : n - 1);
  } else if (k === 'PageDown') {
    step(S.anchor < 0 ? PAGE_ROWS - 1 : S.anchor + PAGE_ROWS);
  } else if (k === 'PageUp') {
    step(S.anchor < 0 ? n - PAGE_ROWS : S.anchor - PAGE_ROWS);
  }
}

function goToParentRow(item) {
  var parent = S.viewFlat ? '' : T.parentPath(item.path);
  var k = parent ? indexOfKey('d:' + parent) : -1;
  if (k >= 0) { setFocusRow(k, false); return; }
  S.anchor = -1;
  S.selAnchor = null;
  listEl().scrollTop = 0;
  clearSelection();
}

// ---- search ---------------------------------------------------------------------------------

var searchTimer = null;

function onSearchInput() {
  $('qv-search-clear').hidden = !$('qv-search').value;
  if (searchTimer) clearTimeout(searchTimer);
  searchTimer = setTimeout(function () {
    searchTimer = null;
    applySearch($('qv-search').value);
  }, 130);
}

function applySearch(text) {
  S.search = text;
  S.selected = new Set();
  S.anchor = -1;
  S.selAnchor = null;
  listEl().scrollTop = 0;
  renderEntries();
  setStatus(searchText() ? '筛选中' : '就绪');
}

function clearSearch(quiet) {
  if (searchTimer) { clearTimeout(searchTimer); searchTimer = null; }
  $('qv-search').value = '';
  $('qv-search-clear').hidden = true;
  if (document.activeElement === $('qv-search')) listEl().focus();
  if (quiet) { S.search = ''; return; }
  applySearch('');
}

function focusSearch() {
  var box = $('qv-search');
  box.focus();
  box.select();
}

// ---- mouse and dragging ---------------------------------------------------------------------

var rowDrag = null;       // {x, y, keys, fired, mode}
var swallowClick = false;

function rowIndexAt(target) {
  var row = target.closest && target.closest('.qv-row');
  return row && row.qvIndex !== undefined && S.viewItems[row.qvIndex] ? row.qvIndex : -1;
}

// The folder a drop at this element lands in: a folder row's path, a file row's folder, or the
// root (identity row, empty list space); null outside the list.
function dropFolderAt(el) {
  if (!el || !el.closest) return null;
  if (el.closest('#qv-identity')) return '';
  if (!el.closest('#qv-list')) return null;
  var k = rowIndexAt(el);
  if (k < 0) return '';
  var item = S.viewItems[k];
  return item.isDir ? item.path : T.parentPath(item.path);
}

function markDropTarget(el) {
  document.querySelectorAll('.qv-drop-target').forEach(function (x) { x.classList.remove('qv-drop-target'); });
  if (!el || !el.closest) return;
  var id = el.closest('#qv-identity');
  var row = el.closest('.qv-row');
  var target = id || (row && S.viewItems[row.qvIndex] && S.viewItems[row.qvIndex].isDir ? row : null);
  if (target) target.classList.add('qv-drop-target');
}

function endRowDrag() {
  rowDrag = null;
  var label = $('qv-drag-label');
  if (label) label.hidden = true;
  markDropTarget(null);
  document.body.classList.remove('qv-dragging');
}

function onListMouseDown(ev) {
  listEl().focus({ preventScroll: true });
  if (ev.button !== 0) return;
  var k = rowIndexAt(ev.target);
  if (k < 0) {
    if (ev.target.closest('#qv-colhead')) return;
    clearSelection();
    return;
  }
  var key = S.viewItems[k].key;
  var keys = S.selected.has(key) ? Array.from(S.selected) : [key];
  rowDrag = { x: ev.clientX, y: ev.clientY, keys: keys, fired: false, mode: null };
}

function onDocMouseMove(ev) {
  if (!rowDrag) return;
  if (!(ev.buttons & 1)) { endRowDrag(); return; }
  if (!rowDrag.fired) {
    if (Math.abs(ev.clientX - rowDrag.x) <= 5 && Math.abs(ev.clientY - rowDrag.y) <= 5) return;
    rowDrag.fired = true;
    var over = document.elementFromPoint(ev.clientX, ev.clientY);
    if (over && over.closest && over.closest('#qv-list') && canEditArchive()) {
      rowDrag.mode = 'move';
      document.body.classList.add('qv-dragging');
      var label = $('qv-drag-label');
      var items = rowDrag.keys;
      showIn(label, items.length === 1 ? [named(dragName(items[0]))] : items.length + ' 项');
      label.hidden = false;
    } else {
      var keys = rowDrag.keys;
      endRowDrag();
      dragOut(keys);
      return;
    }
  }
  if (rowDrag.mode === 'move' && outsideWindow(ev)) {
    leaveWithRowDrag();
    return;
  }
  if (rowDrag.mode === 'move') {
    var lab = $('qv-drag-label');
    lab.style.left = ev.clientX + 12 + 'px';
    lab.style.top = ev.clientY + 12 + 'px';
    markDropTarget(document.elementFromPoint(ev.clientX, ev.clientY));
  }
}

function outsideWindow(ev) {
  return ev.clientX < 0 || ev.clientY < 0 || ev.clientX >= window.innerWidth || ev.clientY >= window.innerHeight;
}

// A move inside the archive whose pointer leaves the window becomes a drag to another program,
// as file managers do.
function leaveWithRowDrag() {
  if (!rowDrag || rowDrag.mode !== 'move') return;
  var keys = rowDrag.keys;
  endRowDrag();
  dragOut(keys);
}

function dragName(key) {
  var k = indexOfKey(key);
  return k >= 0 ? basename(S.viewItems[k].path) : key.slice(2);
}

function onDocMouseUp(ev) {
  if (!rowDrag) return;
  var drag = rowDrag;
  endRowDrag();
  if (!drag.fired || drag.mode !== 'move') return;
  swallowClick = true;
  setTimeout(function () { swallowClick = false; }, 0);
  var folder = dropFolderAt(document.elementFromPoint(ev.clientX, ev.clientY));
  if (folder === null) return;
  docMoveItems(drag.keys, folder);
}

function dragOut(keys) {
  var indices = arcIndices(positionsForKeys(keys));
  if (!indices.length) {
    toast('待保存的新增项不能拖出（保存后才属于压缩包）', 'err');
    return;
  }
  setStatus('正在准备拖出…');
  ipc('drag_out', { indices: indices }).then(function (r) {
    if (r && r.dropped) setStatus('已拖出 ' + (r.count !== undefined ? r.count : indices.length) + ' 项到文件管理器');
    else setStatus('拖出已取消');
  }, function (e) {
    if (errText(e).indexOf('取消') >= 0) { setStatus('拖出已取消'); return; }
    toastErr(e);
  });
}

function onListClick(ev) {
  if (swallowClick) { swallowClick = false; return; }
  var k = rowIndexAt(ev.target);
  if (k >= 0) clickRow(k, ev);
}

// ---- columns --------------------------------------------------------------------------------

var COL_WIDTH = { name: 0, size: 88, packed: 88, method: 78, mtime: 132 };

function applyColumns() {
  var cols = [COL_WIDTH.name ? COL_WIDTH.name + 'px' : 'minmax(120px, 1fr)', COL_WIDTH.size + 'px', COL_WIDTH.packed + 'px'];
  cols.push(S.showMethod ? COL_WIDTH.method + 'px' : '0px');
  cols.push(S.showTime ? COL_WIDTH.mtime + 'px' : '0px');
  cols.push('28px');
  var list = listEl();
  list.style.setProperty('--qv-cols', cols.join(' '));
  list.classList.toggle('show-method', S.showMethod);
  list.classList.toggle('show-mtime', S.showTime);
  var min = (COL_WIDTH.name || 120) + COL_WIDTH.size + COL_WIDTH.packed + 28 +
    (S.showMethod ? COL_WIDTH.method : 0) + (S.showTime ? COL_WIDTH.mtime : 0);
  list.style.setProperty('--qv-min-width', min + 'px');
}

function bindColumnResize() {
  document.querySelectorAll('#qv-colhead .qv-resize').forEach(function (grip) {
    grip.addEventListener('mousedown', function (ev) {
      ev.preventDefault();
      ev.stopPropagation();
      var col = grip.parentElement.dataset.sort;
      var startX = ev.clientX;
      var startW = grip.parentElement.getBoundingClientRect().width;
      var move = function (e) {
        COL_WIDTH[col] = Math.max(56, Math.round(startW + e.clientX - startX));
        applyColumns();
      };
      var up = function () {
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
      };
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
    });
    grip.addEventListener('click', function (ev) { ev.stopPropagation(); });
  });
}

function bindBrowseList() {
  var list = listEl();
  list.addEventListener('scroll', queueWindow);
  window.addEventListener('resize', queueWindow);
  list.addEventListener('mousedown', onListMouseDown);
  list.addEventListener('click', onListClick);
  list.addEventListener('dblclick', function (ev) {
    var k = rowIndexAt(ev.target);
    if (k >= 0) openItem(S.viewItems[k]);
  });
  list.addEventListener('contextmenu', onListContextMenu);
  window.addEventListener('keydown', noteMenuKey, true);
  window.addEventListener('mousedown', function () { menuFromKey = false; }, true);
  window.addEventListener('contextmenu', onKeyContextMenu, true);
  document.addEventListener('mousemove', onDocMouseMove);
  document.documentElement.addEventListener('mouseleave', function (ev) { if (ev.buttons & 1) leaveWithRowDrag(); });
  document.addEventListener('mouseup', onDocMouseUp);
  document.querySelectorAll('#qv-colhead [data-sort]').forEach(function (h) {
    h.addEventListener('click', function () { sortBy(h.dataset.sort); });
    h.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); ev.stopPropagation(); sortBy(h.dataset.sort); }
    });
  });
  bindColumnResize();
  $('qv-search').addEventListener('input', onSearchInput);
  $('qv-search').addEventListener('keydown', function (ev) {
    if (composingKey(ev)) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      clearSearch(false);
      listEl().focus();
    } else if (ev.key === 'Enter') {
      ev.preventDefault();
      if (searchTimer) { clearTimeout(searchTimer); searchTimer = null; applySearch($('qv-search').value); }
      openItem(S.viewItems[0]);
    }
  });
  $('qv-search-clear').addEventListener('click', function () { clearSearch(false); });
  applyColumns();
}
