// The selection of the browse view: plain, Ctrl and Shift clicks and moves, the range anchor, the
// rows a collapsed folder hides, and the context menus of the list.

// ---- selection ------------------------------------------------------------------------------

function selectionChanged() {
  refreshRowStates();
  refreshBrowseChrome();
  refreshPreview();
}

// The range anchor (S.selAnchor) is the key of the row last plainly clicked, so a range runs from
// that entry in the order shown now, whatever sorting, collapsing or expanding came between. While
// a collapsed folder hides it there is no anchor: a range then starts afresh at the row reached.
function rangeAnchorRow() { return S.selAnchor ? indexOfKey(S.selAnchor) : -1; }

function addRange(from, to) {
  var lo = Math.min(from, to);
  var hi = Math.max(from, to);
  for (var j = lo; j <= hi; j++) S.selected.add(S.viewItems[j].key);
}

function setFocusRow(k, extend) {
  var n = S.viewItems.length;
  if (!n) return;
  k = Math.max(0, Math.min(n - 1, k));
  S.anchor = k;
  var from = extend ? rangeAnchorRow() : -1;
  if (from >= 0) {
    S.selected = new Set();
    addRange(from, k);
  } else {
    S.selected = new Set([S.viewItems[k].key]);
    S.selAnchor = S.viewItems[k].key;
  }
  scrollRowIntoView(k);
  selectionChanged();
}

function clickRow(k, ev) {
  var key = S.viewItems[k].key;
  var add = ev.ctrlKey || ev.metaKey;
  var from = ev.shiftKey ? rangeAnchorRow() : -1;
  if (from >= 0) {
    if (!add) S.selected = new Set();
    addRange(from, k);
  } else if (add) {
    if (S.selected.has(key)) S.selected.delete(key);
    else S.selected.add(key);
    S.selAnchor = key;
  } else {
    S.selected = new Set([key]);
    S.selAnchor = key;
  }
  S.anchor = k;
  selectionChanged();
}

function selectAll() {
  S.selected = new Set(S.viewItems.map(function (it) { return it.key; }));
  selectionChanged();
}

function invertSelection() {
  var next = new Set();
  S.viewItems.forEach(function (it) { if (!S.selected.has(it.key)) next.add(it.key); });
  S.selected = next;
  selectionChanged();
}

function clearSelection() {
  S.selected = new Set();
  selectionChanged();
}

// The folder paths of the entry list, each with the position of its explicit entry (the last
// one, as the tree shows it) or undefined; made once per entry list.
var folderCache = { entries: null, folders: null };

function foldersOfEntries() {
  if (folderCache.entries !== S.entries) {
    var folders = new Map();
    T.directoryPaths(S.entries).forEach(function (path) { folders.set(path, undefined); });
    S.entries.forEach(function (e, pos) { if (e.isDir && folders.has(T.cleanPath(e.name))) folders.set(T.cleanPath(e.name), pos); });
    folderCache = { entries: S.entries, folders: folders };
  }
  return folderCache.folders;
}

// The row a key stands for when it is not shown (its folder collapsed, or a folder row of the
// tree in the flat view): a file row by position, a folder row by path; null for what is gone.
function hiddenRow(key) {
  if (key.slice(0, 2) === 'e:') {
    var pos = Number(key.slice(2));
    return S.entries[pos] ? flatRow(pos) : null;
  }
  if (key.slice(0, 2) !== 'd:') return null;
  var path = key.slice(2);
  var folders = foldersOfEntries();
  if (!folders.has(path)) return null;
  var at = folders.get(path);
  return { key: key, i: at, e: at === undefined ? null : S.entries[at], disp: basename(path), path: path, isDir: true, depth: 0 };
}

function rowForKey(key) {
  var k = indexOfKey(key);
  return k >= 0 ? S.viewItems[k] : hiddenRow(key);
}

// The selected rows: those shown, in view order, then those a collapsed folder hides, by path.
// Rows hidden by collapsing their folder stay selected, and every command takes them.
function selectedItems() {
  if (!S.selected.size) return [];
  if (S.selected.size === 1) {
    var only = rowForKey(S.selected.values().next().value);
    return only ? [only] : [];
  }
  var shown = new Set();
  var rows = S.viewItems.filter(function (it) {
    if (!S.selected.has(it.key)) return false;
    shown.add(it.key);
    return true;
  });
  var hidden = [];
  S.selected.forEach(function (key) {
    var row = shown.has(key) ? null : hiddenRow(key);
    if (row) hidden.push(row);
  });
  hidden.sort(function (a, b) { return naturalCompare(a.path, b.path); });
  return rows.concat(hidden);
}

// ---- context menus --------------------------------------------------------------------------

// A context menu opened from the keyboard (the Menu key, Shift+F10) comes at a point the web view
// makes up, over whatever lies there; a pointer's menu always follows a press of its button.
var menuFromKey = false;

function noteMenuKey(ev) { menuFromKey = ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey); }

function onKeyContextMenu(ev) {
  if (!menuFromKey) return;
  menuFromKey = false;
  ev.stopPropagation();
  if (S.view === 'browse' && S.doc && !topModal() && listHasKeys()) {
    ev.preventDefault();
    openSelectionMenu();
  } else if (!takesText(document.activeElement)) {
    ev.preventDefault();
  }
}

// The row whose menu is the selection's: the focus row when it is selected, else the first
// selected row shown; -1 when no selected row is shown.
function selectionMenuRow() {
  if (S.viewItems[S.anchor] && S.selected.has(S.viewItems[S.anchor].key)) return S.anchor;
  for (var k = 0; k < S.viewItems.length; k++) if (S.selected.has(S.viewItems[k].key)) return k;
  return -1;
}

// The menu of the selection, shown at its row, which is scrolled into view; the selection stays
// as it is. Selected rows that collapsed folders hide are shown by opening the folders above.
function openSelectionMenu() {
  var k = selectionMenuRow();
  var first = S.selected.size ? selectedItems()[0] : null;
  if (k < 0 && first && !searchText() && !S.viewFlat) {
    T.ancestorPaths(T.parentPath(first.path)).forEach(function (p) { S.expanded.add(p); });
    keepSelectionRender();
    k = selectionMenuRow();
  }
  if (k >= 0) {
    scrollRowIntoView(k);
    var row = rowEls.get(S.viewItems[k].key);
    var label = row.querySelector('.qv-name').getBoundingClientRect();
    showCtxMenu(label.left, row.getBoundingClientRect().bottom, rowMenuItems(S.viewItems[k]));
    return;
  }
  // No selected row can be shown (a folder row of the tree in the flat view), or none is selected.
  var head = $('qv-colhead').getBoundingClientRect();
  showCtxMenu(head.left + 24, head.bottom + 4, first ? rowMenuItems(first) : blankMenuItems());
}

function onListContextMenu(ev) {
  ev.preventDefault();
  var k = rowIndexAt(ev.target);
  if (k >= 0) {
    if (!S.selected.has(S.viewItems[k].key)) {
      S.selected = new Set([S.viewItems[k].key]);
      S.selAnchor = S.viewItems[k].key;
    }
    S.anchor = k;
    selectionChanged();
    showCtxMenu(ev.clientX, ev.clientY, rowMenuItems(S.viewItems[k]));
  } else if (!ev.target.closest('#qv-colhead')) {
    showCtxMenu(ev.clientX, ev.clientY, blankMenuItems());
  }
}
