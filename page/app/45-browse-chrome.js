// The browse view around the list: command bar, identity row, status line and every menu.

function canEditArchive() {
  if (S.doc) return !S.doc.readonly;
  return S.format === 'ZIP' || S.format === '7Z';
}

function isPhysical() { return !!(S.doc && S.doc.kind === 'physical'); }
function isVirtual() { return !!(S.doc && S.doc.kind === 'virtual'); }
function isZipDoc() { return isPhysical() && S.doc.format === 'ZIP'; }

// The single selected row when it has an entry of its own (a rename target), else null.
function renameTarget() {
  if (S.selected.size !== 1) return null;
  var sel = selectedItems();
  return sel.length === 1 && sel[0].e ? sel[0] : null;
}

function singleSelectedFile() {
  if (S.selected.size !== 1) return null;
  var sel = selectedItems();
  return sel.length === 1 && !sel[0].isDir && sel[0].e ? sel[0] : null;
}

// The one selected row with an entry of its own, a folder's too (an implied folder has none).
function singleSelectedEntry() {
  if (S.selected.size !== 1) return null;
  var sel = selectedItems();
  return sel.length === 1 && sel[0].e ? sel[0] : null;
}

function pendingCount() { return S.doc ? QuarvelDoc.dirtyCount(S.doc) : 0; }

function setButton(id, shown, enabled) {
  var b = $(id);
  b.hidden = !shown;
  b.disabled = !enabled;
}

function refreshCommandBar() {
  var doc = S.doc;
  var edit = !!doc && canEditArchive();
  var phys = isPhysical();
  var hasSel = S.selected.size > 0;
  setButton('qv-cmd-smart', true, phys);
  setButton('qv-cmd-extract', true, phys);
  setButton('qv-cmd-add', true, edit);
  setButton('qv-cmd-mkdir', edit, edit);
  setButton('qv-cmd-preview', true, !!doc);
  $('qv-cmd-preview').classList.toggle('on', paneIsOpen());
  setButton('qv-cmd-test', phys, phys);
  var splittable = isVirtual() ? doc.items.some(function (it) { return !it.deleted; }) : phys && !doc.isVolume;
  setButton('qv-cmd-split', true, !!splittable);
  setButton('qv-cmd-more', true, !!doc);
  setButton('qv-cmd-open', false, !!singleSelectedFile());
  setButton('qv-cmd-delete', hasSel && edit, hasSel && edit);
  setButton('qv-cmd-rename', hasSel && edit && !!renameTarget(), true);
  setButton('qv-cmd-batch', false, hasSel && edit);
  setButton('qv-cmd-close', false, !!doc);
  var n = pendingCount();
  var save = $('qv-cmd-save');
  save.hidden = !doc || doc.readonly;
  save.disabled = n === 0;
  save.classList.toggle('filled', n > 0);
  save.querySelector('span').textContent = n > 0 ? '保存 (' + n + ')' : '保存';
}

function renderIdentity() {
  var box = $('qv-identity');
  var doc = S.doc;
  box.hidden = !doc;
  if (!doc) return;
  var virtual = doc.kind === 'virtual';
  $('qv-id-format').textContent = doc.format;
  showIn($('qv-id-name'), [named(virtual
    ? (doc.path ? basename(doc.path) : '未命名.' + doc.format.toLowerCase())
    : basename(doc.path))]);
  $('qv-id-badge').textContent = virtual ? '未保存' : '根/';
  $('qv-id-badge').classList.toggle('warn', virtual);
  var size = 0;
  var packed = 0;
  S.entries.forEach(function (e) { if (!e.isDir) { size += Number(e.size) || 0; packed += Number(e.packed) || 0; } });
  $('qv-id-size').textContent = size > 0 ? fmtSize(size) : '—';
  $('qv-id-packed').textContent = virtual || !(packed > 0) ? '—' : fmtSize(packed);
  $('qv-id-count').textContent = S.entries.length + ' 项';
  box.title = virtual ? '待打包的根目录：把文件拖到这一行会放进根目录；右键可设定输出文件'
    : '包根目录：把文件拖到这一行会放进根目录；单击选中根目录';
}

// Selection, count, encoding, saving and read-only items of the status bar.
function refreshStatusLine() {
  var browsing = S.view === 'browse' && !!S.doc;
  $('qv-status-browse').hidden = !browsing;
  if (!browsing) return;
  var files = 0;
  var folders = 0;
  var bytes = 0;
  S.selected.forEach(function (key) {
    if (key.slice(0, 2) === 'd:') { folders++; return; }
    var e = S.entries[Number(key.slice(2))];
    if (e && e.isDir) folders++;
    else files++;
  });
  if (S.selected.size) {
    positionsForKeys(S.selected).forEach(function (i) {
      if (!S.entries[i].isDir) bytes += Number(S.entries[i].size) || 0;
    });
  }
  var parts = [];
  if (files) parts.push(files + ' 个文件');
  if (folders) parts.push(folders + ' 个文件夹');
  $('qv-status-sel').textContent = parts.length ? '已选 ' + parts.join(' + ') + (bytes > 0 ? ' · ' + fmtSize(bytes) : '') : '';
  $('qv-status-count').textContent = searchText()
    ? S.viewItems.length + ' 个匹配 / ' + S.entries.length + ' 个条目'
    : S.entries.length + ' 个条目';
  var enc = $('qv-status-enc');
  enc.textContent = '文件名编码 ' + (S.encoding === 'auto' ? '自动' : S.encoding);
  enc.disabled = !(isZipDoc() && pendingCount() === 0);
  var size = 0;
  var packed = 0;
  S.entries.forEach(function (e) { if (!e.isDir) { size += Number(e.size) || 0; packed += Number(e.packed) || 0; } });
  var badge = $('qv-status-saving');
  badge.hidden = !(size > 0 && packed > 0 && packed < size);
  if (!badge.hidden) badge.textContent = '节省 ' + Math.round((1 - packed / size) * 100) + '%';
  var ro = $('qv-status-ro');
  ro.hidden = canEditArchive();
  ro.title = S.doc.isVolume ? '分片压缩包暂不支持编辑保存（改动无法写回分片）' : '该格式只读，不能在包内添加、删除或修改条目';
}

function refreshBrowseChrome() {
  refreshCommandBar();
  refreshStatusLine();
}

// ---- menus ----------------------------------------------------------------------------------

// The positions of the entries that row keys stand for. A folder row stands for the folder with
// everything under it, also in search results and the flat view, where it carries its entry's
// "e:" key.
function positionsForKeys(keys) {
  return T.indicesForKeys(S.entries, Array.from(keys).map(function (key) {
    var e = key.slice(0, 2) === 'e:' ? S.entries[Number(key.slice(2))] : null;
    return e && e.isDir ? 'd:' + T.cleanPath(e.name) : key;
  }));
}

function extractPositions() { return positionsForKeys(S.selected); }

// The archive's stem, a name for the menu items that quote it.
function stemName() { return named(archiveStem(basename(S.path || ''))); }

function moreMenuItems() {
  var file = singleSelectedFile();
  var entry = singleSelectedEntry();
  var fromDisk = file && file.e && file.e.src;
  return [
    { label: '条目属性', icon: 'info', disabled: !entry, action: function () { openProperties(entry); } },
    { label: fromDisk ? '在文件夹中显示' : '在临时文件夹中显示', icon: 'folder-open', disabled: !file,
      action: function () { doReveal(file); } },
    '-',
    mirrorItem('qv-cmd-open', '打开', 'external-link'),
    mirrorItem('qv-cmd-batch', '批量改名', 'type'),
    '-',
    mirrorItem('qv-cmd-close', '关闭压缩包', 'circle-x', 'Ctrl+W')
  ];
}

function mirrorItem(id, label, ic, tail) {
  var b = $(id);
  return { label: label, icon: ic, tail: tail, disabled: b.disabled, action: function () { b.click(); } };
}

function rowMenuItems(item) {
  var phys = isPhysical();
  var edit = canEditArchive();
  var n = S.selected.size;
  var first = item.isDir
    ? { label: searchText() ? '在树中定位文件夹' : '展开 / 收起文件夹', icon: 'folder-open', tail: 'Enter', action: function () { openItem(item); } }
    : { label: inlinePreviewable(item.path) ? '预览' : '打开', icon: inlinePreviewable(item.path) ? 'panel-right' : 'external-link',
        tail: 'Enter', action: function () { openItem(item); } };
  var single = singleSelectedFile();
  var entry = singleSelectedEntry();
  return [
    first,
    { label: '智能解压', icon: 'package', tail: 'Ctrl+E', disabled: !phys, action: function () { doExtractQuick(extractPositions(), 'smart'); } },
    { label: n > 1 ? '解压选中 ' + n + ' 项到…' : '解压选中项到…', icon: 'download', disabled: !phys,
      action: function () { doExtract(extractPositions()); } },
    '-',
    { label: '解压到当前文件夹', icon: 'hard-drive', disabled: !phys, action: function () { doExtractQuick(extractPositions(), 'here'); } },
    { label: ['解压到「', stemName(), '」文件夹'], icon: 'folder', disabled: !phys,
      action: function () { doExtractQuick(extractPositions(), 'sub'); } },
    '-',
    { label: '重命名', icon: 'square-pen', tail: 'F2', disabled: !(edit && renameTarget()), action: doRename },
    { label: '属性', icon: 'info', disabled: !entry, action: function () { openProperties(entry); } },
    { label: '复制包内路径', icon: 'clipboard', disabled: !single, action: function () { copyText(single.path, '包内路径'); } },
    { label: '复制名称', icon: 'copy', disabled: !single, action: function () { copyText(basename(single.path), '名称'); } },
    '-',
    { label: '添加文件到包内当前目录…', icon: 'plus', disabled: !edit, action: pickAndAdd },
    { label: '删除选中项', icon: 'trash-2', tail: 'Del', disabled: !(edit && n), action: doDelete },
    '-',
    { label: '全选', icon: 'check', tail: 'Ctrl+A', action: selectAll }
  ];
}

function blankMenuItems() {
  var phys = isPhysical();
  var items = [
    { label: '解压全部…', icon: 'download', disabled: !phys, action: function () { doExtract([]); } },
    { label: '智能解压', icon: 'package', tail: 'Ctrl+E', disabled: !phys, action: function () { doExtractQuick([], 'smart'); } },
    { label: '解压到这里', icon: 'hard-drive', disabled: !phys, action: function () { doExtractQuick([], 'here'); } },
    { label: ['解压到「', stemName(), '」/'], icon: 'folder', disabled: !phys, action: function () { doExtractQuick([], 'sub'); } },
    { label: '转换为其他格式…', icon: 'arrow-left-right', disabled: !phys, action: openConvert },
    { label: '修复压缩包…', icon: 'wrench', action: openRepair }
  ];
  if (isZipDoc()) items.push({ label: '压缩包注释…', icon: 'message-square', action: openCommentModal });
  if (canEditArchive()) items.push({ label: '添加文件到包内当前目录…', icon: 'plus', action: pickAndAdd });
  return items.concat(['-',
    { label: '全选', icon: 'check', tail: 'Ctrl+A', disabled: !S.viewItems.length, action: selectAll },
    { label: '展开全部目录', icon: 'folder-open', disabled: S.viewFlat, action: function () { expandAll(true); } },
    { label: '收起全部目录', icon: 'folder', disabled: S.viewFlat, action: function () { expandAll(false); } }]);
}

function identityMenuItems() {
  var edit = canEditArchive();
  var items = [];
  if (isVirtual()) {
    items.push({ label: '设定输出文件名…', icon: 'square-pen', action: renameOutputInline });
    items.push({ label: '更改输出位置…', icon: 'folder-open', action: changeOutputPath });
    items.push('-');
  }
  items.push({ label: '添加文件到根目录…', icon: 'plus', disabled: !edit, action: function () { clearSelection(); pickAndAdd(); } });
  items.push({ label: '在根目录新建文件夹', icon: 'folder-plus', disabled: !edit, action: function () { clearSelection(); docMkdir(); } });
  items.push('-');
  items.push({ label: '全部展开', icon: 'folder-open', action: function () { expandAll(true); } });
  items.push({ label: '全部收起', icon: 'folder', action: function () { expandAll(false); } });
  return items;
}

function changeOutputPath() {
  var doc = S.doc;
  var name = doc.path ? basename(doc.path) : '未命名.' + doc.format.toLowerCase();
  ipc('pick_save', { format: doc.format.toLowerCase(), name: name }).then(function (r) {
    if (!r || !r.path || S.doc !== doc) return;
    doc.path = r.path;
    docMarkDirty();
    renderIdentity();
  }, toastErr);
}

var MENU_BUILDERS = {
  file: function () {
    return [
      { label: '新建压缩包', icon: 'package', tail: 'Ctrl+N', action: newVirtualDoc },
      { label: '打开压缩包…', icon: 'folder-open', tail: 'Ctrl+O', action: openWithDialog },
      '-',
      { label: '批量解压压缩包…', icon: 'download', action: batchExtract },
      { label: '批量测试压缩包…', icon: 'circle-check', action: batchTest },
      '-',
      { label: '关闭压缩包', icon: 'circle-x', tail: 'Ctrl+W', disabled: !S.doc, action: closeArchive },
      { label: '退出', icon: 'power', tail: 'Alt+F4', action: requestClose }
    ];
  },
  edit: function () {
    var browsing = S.view === 'browse' && !!S.doc;
    var edit = browsing && canEditArchive();
    var n = S.selected.size;
    var single = browsing ? singleSelectedFile() : null;
    return [
      { caption: '包内内容' },
      { label: '添加文件到包内当前目录…', icon: 'plus', disabled: !edit, action: pickAndAdd },
      { label: '粘贴文件到包内当前目录', icon: 'clipboard', tail: 'Ctrl+V', disabled: !edit, action: pasteFiles },
      { label: '重命名', icon: 'square-pen', tail: 'F2', disabled: !(edit && renameTarget()), action: doRename },
      { label: '批量重命名', icon: 'type', disabled: !(edit && n), action: openBatchRename },
      { label: '删除选中项', icon: 'trash-2', tail: 'Del', disabled: !(edit && n), action: doDelete },
      { caption: '选择' },
      { label: '全选', icon: 'check', tail: 'Ctrl+A', disabled: !(browsing && S.viewItems.length), action: selectAll },
      { label: '反向选择', icon: 'flip-horizontal', tail: 'Ctrl+Shift+A', disabled: !(browsing && S.viewItems.length), action: invertSelection },
      { label: '取消选择', icon: 'circle-x', disabled: !(browsing && n), action: clearSelection },
      { caption: '复制' },
      { label: '复制名称', icon: 'copy', disabled: !single, action: function () { copyText(basename(single.path), '名称'); } },
      { label: '复制包内路径', icon: 'clipboard', disabled: !single, action: function () { copyText(single.path, '包内路径'); } }
    ];
  },
  view: function () {
    var browsing = S.view === 'browse' && !!S.doc;
    return [
      { label: paneIsOpen() ? '隐藏预览面板' : '显示预览面板', icon: 'panel-right', tail: 'Alt+P', disabled: !browsing, action: togglePreview },
      '-',
      { caption: '列与布局' },
      { label: '显示方式列', icon: 'columns-3', check: S.showMethod, disabled: !browsing, action: function () { S.showMethod = !S.showMethod; applyColumns(); } },
      { label: '显示修改时间列', icon: 'clock', check: S.showTime, disabled: !browsing, action: function () { S.showTime = !S.showTime; applyColumns(); } },
      { label: '平铺显示所有文件', icon: 'list', check: S.viewFlat, disabled: !browsing, action: toggleFlat },
      '-',
      { label: '展开全部目录', icon: 'folder-open', disabled: !browsing || S.viewFlat, action: function () { expandAll(true); } },
      { label: '收起全部目录', icon: 'folder', disabled: !browsing || S.viewFlat, action: function () { expandAll(false); } }
    ];
  },
  archive: function () {
    var phys = isPhysical();
    var zip = isZipDoc();
    return [
      { caption: '取出' },
      { label: '智能解压', icon: 'package', tail: 'Ctrl+E', disabled: !phys, action: function () { doExtractQuick(extractPositions(), 'smart'); } },
      { label: '解压到…', icon: 'download', disabled: !phys, action: function () { doExtract(extractPositions()); } },
      { caption: '维护' },
      { label: '分片压缩…', icon: 'scissors', disabled: $('qv-cmd-split').disabled, action: openSplitDialog },
      { label: '测试压缩包完整性', icon: 'circle-check', disabled: !phys, action: doTest },
      { label: '与另一个压缩包对比…', icon: 'columns-3', disabled: !phys, action: openCompare },
      { label: '转换为其他格式…', icon: 'arrow-left-right', disabled: !phys, action: openConvert },
      { label: '修复压缩包…', icon: 'wrench', action: openRepair },
      { caption: '属性与封装' },
      { label: '创建自解压包…', icon: 'shield', disabled: !zip, action: openSfx },
      { label: '压缩包注释…', icon: 'message-square', disabled: !zip, action: openCommentModal },
      { label: '文件名编码…', icon: 'type', disabled: !zip, sub: zip ? encodingMenuItems() : undefined }
    ];
  },
  help: function () {
    return [
      { label: '键盘快捷键…', icon: 'keyboard', tail: 'F1', action: openShortcuts },
      '-',
      { label: '检查更新…', icon: 'refresh-cw', action: openUpdateDialog },
      { label: '关于 Quarvel', icon: 'info', action: function () { showView('settings'); showSettingsSection('about'); } }
    ];
  }
};

function toggleFlat() {
  S.viewFlat = !S.viewFlat;
  S.anchor = -1;
  hiddenFocusKey = null;
  S.selAnchor = null;
  keepSelectionRender();
}

function togglePreview() { return setPaneOpen(!paneIsOpen()); }

function bindCommandBar() {
  var on = function (id, fn) { $(id).addEventListener('click', fn); };
  on('qv-cmd-smart', function () { doExtractQuick(extractPositions(), 'smart'); });
  on('qv-cmd-extract', function () { doExtract(extractPositions()); });
  on('qv-cmd-add', pickAndAdd);
  on('qv-cmd-mkdir', docMkdir);
  on('qv-cmd-preview', togglePreview);
  on('qv-cmd-test', doTest);
  on('qv-cmd-split', openSplitDialog);
  on('qv-cmd-open', function () { var f = singleSelectedFile(); if (f) openItem(f); });
  on('qv-cmd-delete', doDelete);
  on('qv-cmd-rename', doRename);
  on('qv-cmd-batch', openBatchRename);
  on('qv-cmd-close', closeArchive);
  on('qv-cmd-save', saveDoc);
  on('qv-cmd-more', function () {
    var r = $('qv-cmd-more').getBoundingClientRect();
    showCtxMenu(r.left, r.bottom + 2, moreMenuItems(), $('qv-cmd-more'));
  });
  var id = $('qv-identity');
  id.addEventListener('click', function () { clearSelection(); setStatus('目标目录：包根目录'); });
  id.addEventListener('dblclick', function () { expandAll(S.expanded.size === 0); });
  id.addEventListener('contextmenu', function (ev) {
    ev.preventDefault();
    showCtxMenu(ev.clientX, ev.clientY, identityMenuItems());
  });
  $('qv-status-enc').addEventListener('click', function () { openEncodingMenu(); });
}
