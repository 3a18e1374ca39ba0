// Saving: staged changes of an opened archive through one rewrite, and the dialog that writes a
// new archive, with its output name, its conflict check and the reopening of the result.

var V = window.QuarvelSplit;
var NEW_DIALOG = 'qv-dlg-new';
var NEW_FORMATS = ['zip', '7z', 'tar.gz', 'tar.zst'];
var KNOWN_ARCHIVE_EXT = ['.tar.gz', '.tar.bz2', '.tar.xz', '.tar.zst', '.zip', '.7z', '.rar', '.gz', '.bz2', '.xz', '.zst', '.tgz'];

// The last valid positive volume size chosen or typed; 0 until then.
var rememberedVolumeBytes = 0;
var newDialog = { autoName: true, volumeRequired: false, pending: null };

// ---- source check -----------------------------------------------------------------------------

// Asks before saving without sources that vanished from disk; resolves null when the save is
// cancelled, else the byte total of the file sources (0 when a folder makes it unknown).
function checkMissingSources(doc) {
  var srcs = [];
  doc.items.forEach(function (it) {
    if (it.backing === 'disk' && !it.deleted && srcs.indexOf(it.src) < 0) srcs.push(it.src);
  });
  if (!srcs.length) return Promise.resolve(0);
  return ipc('path_stats', { paths: srcs }).then(function (r) {
    var stats = r && Array.isArray(r.stats) ? r.stats : [];
    var missing = [];
    var total = 0;
    var unknown = false;
    srcs.forEach(function (src, k) {
      var st = stats[k];
      if (!st || st.size === null || st.size === undefined) { missing.push(src); return; }
      if (st.isDir) unknown = true;
      else total += Number(st.size) || 0;
    });
    if (!missing.length) return unknown ? 0 : total;
    var lines = missing.slice(0, 8).map(function (p) { return [asIs('· '), named(p)]; });
    if (missing.length > 8) lines.push('… 共 ' + missing.length + ' 项');
    return confirmDialog({
      title: '部分源文件已不存在',
      body: ['以下文件/文件夹已被移动或删除，无法打包：'].concat(lines, ['', '继续保存将从压缩包内容中移除这些条目。']),
      confirm: '移除并继续', danger: false
    }).then(function (answer) {
      if (answer !== 'ok') return null;
      var gone = new Set(missing);
      doc.items = doc.items.filter(function (it) { return !(it.backing === 'disk' && gone.has(it.src)); });
      if (S.doc === doc) refreshDoc();
      return unknown ? 0 : total;
    });
  }, function () {
    // The bridge checks the sources again while writing.
    return 0;
  });
}

// ---- saving an opened archive -----------------------------------------------------------------

function saveDoc() {
  var doc = S.doc;
  if (!doc || doc.readonly || busy) return Promise.resolve(false);
  if (!doc.dirty) { toast('没有需要保存的更改', 'info'); return Promise.resolve(false); }
  if (doc.kind === 'virtual') return saveVirtualDoc();
  // The rewrite renumbers the entries: an edit in the pane goes first.
  return guardPaneEdit().then(function (go) { return go && S.doc === doc ? saveStagedChanges(doc) : false; });
}

function saveStagedChanges(doc) {
  return checkMissingSources(doc).then(function (total) {
    if (total === null || S.doc !== doc) return false;
    // Counted after the question, which may have removed additions whose files are gone.
    var changes = D.dirtyCount(doc);
    var payload = { ops: D.deriveOps(doc.items) };
    var comment = doc.format === 'ZIP' ? D.commentChange(doc) : null;
    if (comment) payload.comment = comment.comment;
    if (!payload.ops.length && !comment) {
      docClearDirty();
      refreshDoc();
      return true;
    }
    setStatus('正在保存…');
    // The old entries are decoded to be written again: entries encrypted under names in the clear
    // need the password the archive opened without, asked for as extraction asks. The archive
    // keeps the one that saves.
    var ranCancelled = false;
    var attempt = function (pw) {
      var message = pw ? Object.assign({ password: pw }, payload) : payload;
      return withProgress('正在保存', function () { return ipc('apply_ops', message); }).catch(function (e) {
        ranCancelled = !!e && e.code === 3;
        throw e;
      });
    };
    return withPasswordRetry(attempt, { path: doc.path, name: basename(doc.path) }).then(function (r) {
      applyRewrite(r, true);
      refreshBrowseChrome();
      setStatus(['已保存：', named((r && r.path) || doc.path)]);
      toast('已保存（' + changes + ' 项更改）', 'ok');
      return true;
    }, function (e) {
      if (e && e.code === 3) {
        // A cancelled password question keeps the changes staged, quietly.
        setStatus('已取消');
        if (ranCancelled) toast('已取消保存', 'warn');
        return false;
      }
      toastErr(e);
      return false;
    });
  });
}

// ---- the new-archive dialog -------------------------------------------------------------------

function liveItems(doc) { return doc.items.filter(function (it) { return !it.deleted; }); }

function newArchiveDialogOpen() { return modalStack.indexOf(NEW_DIALOG) >= 0; }

function newArchiveDialogAdd(paths) {
  if (!S.doc || S.doc.kind !== 'virtual') return Promise.resolve(0);
  return docAddDiskFiles(paths, '').then(function (n) {
    refreshNewDialogList();
    proposeOutput();
    return n;
  });
}

function chosenFormat() {
  var v = $('qv-new-format').value;
  return NEW_FORMATS.indexOf(v) >= 0 ? v : 'zip';
}

function formatExtension(format) {
  if (format === 'tar.gz') return '.tar.gz';
  if (format === 'tar.zst') return '.tar.zst';
  return '.' + format;
}

function withoutArchiveExtension(name) {
  var lower = name.toLowerCase();
  for (var k = 0; k < KNOWN_ARCHIVE_EXT.length; k++) {
    if (lower.endsWith(KNOWN_ARCHIVE_EXT[k])) return name.slice(0, name.length - KNOWN_ARCHIVE_EXT[k].length);
  }
  return name;
}

// The folder all sources share; "/" when they share only the root.
function commonFolder(paths) {
  var common = null;
  paths.forEach(function (p) {
    var segs = dirname(p).split('/');
    if (common === null) { common = segs; return; }
    var n = 0;
    while (n < common.length && n < segs.length && common[n] === segs[n]) n++;
    common = common.slice(0, n);
  });
  var joined = common ? common.join('/') : '';
  return joined || '/';
}

function proposedOutputName(sources, format) {
  if (!sources.length) return '';
  var tail = '_' + timestampSuffix() + formatExtension(format);
  if (sources.length === 1) {
    var name = basename(sources[0]);
    var stem = withoutArchiveExtension(name) || name || 'archive';
    return joinPath(dirname(sources[0]) || '/', stem + tail);
  }
  var folder = commonFolder(sources);
  // Sources that share only the root: the root is no place to write, the first source's folder is.
  if (folder === '/') return joinPath(dirname(sources[0]) || '/', '压缩包' + tail);
  return joinPath(folder, basename(folder) + tail);
}

function diskSources(doc) {
  var list = [];
  liveItems(doc).forEach(function (it) { if (it.backing === 'disk' && list.indexOf(it.src) < 0) list.push(it.src); });
  return list;
}

function proposeOutput() {
  if (!newDialog.autoName || !S.doc) return;
  setShownField('qv-new-out', proposedOutputName(diskSources(S.doc), chosenFormat()));
}

function showNewError(text) {
  var el = $('qv-new-error');
  showIn(el, text || '');
  el.hidden = !text;
}

var LEVEL_HINTS = [[2, '最快'], [4, '较快'], [6, '平衡'], [8, '更小'], [9, '最小']];

function refreshLevel() {
  var v = Number($('qv-new-level').value) || 6;
  $('qv-new-level-num').textContent = String(v);
  var hint = LEVEL_HINTS.find(function (h) { return v <= h[0]; });
  $('qv-new-level-hint').textContent = hint ? hint[1] : '';
}

function refreshFormatRows() {
  var format = chosenFormat();
  var sevenZip = format === '7z';
  var box = $('qv-new-eh');
  box.disabled = !sevenZip;
  $('qv-new-eh-hint').textContent = !sevenZip ? '仅 7Z 支持；ZIP 加密时文件列表仍可见，解压才需密码'
    : $('qv-new-pw').value ? '打开压缩包即需密码，否则看不到文件列表' : '设置密码后生效';
  $('qv-new-comment-row').hidden = format !== 'zip';
  $('qv-new-comment-label').hidden = format !== 'zip';
}

function refreshNewDialogList() {
  var doc = S.doc;
  var list = $('qv-new-list');
  list.textContent = '';
  var items = doc ? liveItems(doc) : [];
  items.forEach(function (it) {
    var row = document.createElement('div');
    row.className = 'qv-new-item';
    var ic = icon(it.isDir ? 'folder' : 'file');
    ic.classList.add(it.isDir ? 'qv-kind-folder' : 'qv-kind-other');
    var name = document.createElement('span');
    name.className = 'qv-new-name';
    showIn(name, [named(basename(it.path))]);
    var where = document.createElement('span');
    where.className = 'qv-new-where';
    var folder = T.parentPath(it.path);
    showIn(where, [asIs(folder ? '包内 ' : '包根')].concat(folder ? [named(folder)] : [],
      [asIs(it.backing === 'virtual' ? ' · 空文件夹' : it.backing === 'disk' ? ' · 来自磁盘' : '')]));
    if (it.backing === 'disk') row.title = shownText([named(it.src), asIs(' → '), named(it.path)]);
    row.append(ic, name, where);
    list.appendChild(row);
  });
  $('qv-new-summary').textContent = '共 ' + items.length + ' 项（来自当前待打包清单）';
  $('qv-new-save').disabled = items.length === 0;
}

function clamp(v, lo, hi, fallback) {
  var n = Number(v);
  if (!isFinite(n)) return fallback;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

function fillNewDialog(doc) {
  var cfg = CFG || {};
  var format = doc.format ? doc.format.toLowerCase() : String(cfg.format || 'zip').toLowerCase();
  $('qv-new-format').value = NEW_FORMATS.indexOf(format) >= 0 ? format : 'zip';
  $('qv-new-level').value = String(cfg.level === undefined || cfg.level === null ? 6 : clamp(cfg.level, 1, 9, 6));
  ['qv-new-pw', 'qv-new-pw2'].forEach(function (id) { $(id).value = ''; $(id).type = 'password'; });
  ['qv-new-pw-show', 'qv-new-pw2-show'].forEach(function (id) { $(id).textContent = '显示'; });
  $('qv-new-eh').checked = !!cfg.encrypt_header;
  $('qv-new-comment').value = '';
  var mb = Number(cfg.volume_mb);
  $('qv-new-vol').value = mb > 0 ? V.formatSizeBytes(Math.round(mb * 1048576)) : '0';
  $('qv-new-vol').classList.remove('invalid');
  $('qv-new-solid').checked = !!cfg.solid;
  $('qv-new-threads').value = String(clamp(cfg.threads, 0, 256, 0));
  $('qv-new-more').open = false;
  newDialog.autoName = !doc.path;
  if (doc.path) {
    // A bare name set from the identity row lands beside the proposed place.
    var proposed = proposedOutputName(diskSources(doc), $('qv-new-format').value);
    setShownField('qv-new-out', doc.path.indexOf('/') < 0 && proposed ? joinPath(dirname(proposed), doc.path) : doc.path);
  } else {
    proposeOutput();
  }
  refreshLevel();
  refreshFormatRows();
  refreshNewDialogList();
  showNewError('');
}

// Resolves true once the archive is written and reopened, false when the dialog or the task is
// cancelled.
function saveVirtualDoc(preset) {
  var doc = S.doc;
  if (!doc || doc.kind !== 'virtual') return Promise.resolve(false);
  if (!liveItems(doc).length) { toast('压缩包还是空的，先添加文件或文件夹', 'err'); return Promise.resolve(false); }
  if (busy || batchActive) { toast('已有任务正在进行', 'err'); return Promise.resolve(false); }
  if (newDialog.pending) newDialog.pending(false);
  newDialog.volumeRequired = false;
  fillNewDialog(doc);
  return new Promise(function (resolve) {
    newDialog.pending = function (saved) {
      newDialog.pending = null;
      resolve(saved);
    };
    openModal(NEW_DIALOG, cancelNewDialog);
    if (typeof preset === 'function') preset();
  });
}

function cancelNewDialog() {
  settleModal(NEW_DIALOG);
  if (newDialog.pending) newDialog.pending(false);
}

// Used by the split dialog: the volume size becomes mandatory and is shown in the open section.
function presetVolume(bytes) {
  return function () {
    newDialog.volumeRequired = true;
    $('qv-new-vol').value = V.formatSizeBytes(bytes);
    $('qv-new-more').open = true;
    setTimeout(function () { if (newArchiveDialogOpen()) $('qv-new-vol').focus(); }, 40);
  };
}

function refuseInDialog(text, field) {
  showNewError(text);
  if (field) {
    if (field.closest('#qv-new-more')) $('qv-new-more').open = true;
    field.focus();
  }
  // The line sits below the long options: brought into view with the field that is at fault.
  $('qv-new-error').scrollIntoView({ block: 'nearest' });
  return false;
}

function pathExists(path) {
  return ipc('path_info', { path: path }).then(function (r) { return !!(r && r.exists); });
}

// The output to write, after the conflict question; null to stay in the dialog.
function resolveOutputConflict(out) {
  var targets = V.conflictTargets(out);
  return Promise.all(targets.map(pathExists)).then(function (flags) {
    var existing = targets.filter(function (t, k) { return flags[k]; });
    if (!existing.length) return out;
    return confirmDialog({
      title: existing.length > 1 ? '输出文件与同名分片已存在' : '输出文件已存在',
      body: [joinMessage('「', namesJoined(existing, '」「'), '」已存在。自动重命名会保留现有文件；覆盖会先完成新压缩包，再替换旧文件，并清理同名的旧分片（.001、.002 等）。')],
      confirm: '自动重命名', alt: '覆盖', danger: false
    }).then(function (answer) {
      if (answer === 'alt') return out;
      if (answer !== 'ok') return null;
      var candidates = V.uniqueCandidates(out);
      var next = function (k) {
        if (k >= candidates.length) {
          showNewError('找不到可用的输出文件名（同名的候选已全部被占用），请换一个位置或名字');
          return null;
        }
        return Promise.all(V.conflictTargets(candidates[k]).map(pathExists)).then(function (taken) {
          return taken[0] || taken[1] ? next(k + 1) : candidates[k];
        });
      };
      return next(0);
    });
  }).catch(function (e) {
    showNewError(joinMessage('无法检查输出路径：', errMessage(e)));
    return null;
  });
}

// One press of 保存 at a time: a second press while the first is still checking is ignored.
function doCreate() {
  if (newDialog.submitting) return Promise.resolve(false);
  newDialog.submitting = true;
  var done = function (r) { newDialog.submitting = false; return r; };
  return createFromDialog().then(done, function (e) { done(); throw e; });
}

function createFromDialog() {
  var doc = S.doc;
  if (!doc || doc.kind !== 'virtual' || busy) return Promise.resolve(false);
  showNewError('');
  var volField = $('qv-new-vol');
  var volume = V.parseSizeBytes(volField.value, !newDialog.volumeRequired);
  volField.classList.toggle('invalid', volume === null);
  if (volume === null) {
    return Promise.resolve(refuseInDialog(newDialog.volumeRequired
      ? '分片大小须为大于 0 的有效大小，如 100K、500K、100M、1G（最小 100K）'
      : '分片大小须为大于等于 0 的有效大小，如 100K、500K、100M、1G；0 表示不分片', volField));
  }
  if (volume > 0) rememberedVolumeBytes = volume;
  var format = chosenFormat();
  return checkMissingSources(doc).then(function (total) {
    if (total === null || S.doc !== doc) return false;
    refreshNewDialogList();
    var items = liveItems(doc);
    var inputs = items.filter(function (it) { return it.backing === 'disk'; })
      .map(function (it) { return { path: it.src, name: it.path }; });
    var dirs = items.filter(function (it) { return it.backing === 'virtual'; }).map(function (it) { return it.path; });
    if (!inputs.length && !dirs.length) return refuseInDialog('压缩包还是空的，先添加文件或文件夹');
    var outField = $('qv-new-out');
    var out = outField.value.trim();
    if (!out) return refuseInDialog('请指定输出路径', outField);
    // A bare name goes beside the sources, as the proposed name does, not in the program's folder.
    if (out.charAt(0) !== '/') out = joinPath(dirname(proposedOutputName(diskSources(doc), format)) || '/', out);
    if (/\/$/.test(out)) return refuseInDialog('输出路径是文件夹，请在其后加上压缩包的文件名', outField);
    var ext = formatExtension(format);
    if (basename(out).lastIndexOf('.') <= 0) out += ext;
    else if (!out.toLowerCase().endsWith(ext)) return refuseInDialog('输出文件扩展名应为 ' + ext, outField);
    var pw = $('qv-new-pw').value;
    if (pw !== $('qv-new-pw2').value) return refuseInDialog('两次输入的密码不一致', $('qv-new-pw2'));
    var refusal = passwordRefusal(format, pw);
    if (refusal) return refuseInDialog(refusal, $('qv-new-pw'));
    var comment = $('qv-new-comment').value.trim();
    var payload = {
      out: out, inputs: inputs, format: format,
      level: clamp($('qv-new-level').value, 1, 9, 6),
      password: pw || null,
      encrypt_header: format === '7z' && !!pw && $('qv-new-eh').checked,
      comment: format === 'zip' && comment ? comment : null,
      solid: format === '7z' && $('qv-new-solid').checked,
      volume_bytes: volume,
      threads: clamp($('qv-new-threads').value, 0, 256, 0)
    };
    if (dirs.length) payload.dirs = dirs;
    return resolveOutputConflict(out).then(function (finalOut) {
      if (!finalOut || S.doc !== doc) return false;
      payload.out = finalOut;
      setShownField('qv-new-out', finalOut);
      settleModal(NEW_DIALOG);
      return runCreate(doc, payload, total);
    });
  });
}

function runCreate(doc, payload, total) {
  setStatus('正在压缩…');
  return withProgress('正在压缩', function () { return ipc('create', payload); }, { total: total }).then(function (r) {
    var out = (r && r.out) || payload.out;
    setStatus(['压缩完成：', named(out)]);
    doc.path = out;
    docClearDirty();
    toast('已保存 · ' + fmtSize(Number(r && r.size) || 0), 'ok');
    loadRecent();
    var target = payload.volume_bytes > 0
      ? pathExists(out).then(function (exists) { return V.firstPartPath(out, payload.volume_bytes, exists); },
        function () { return out; })
      : Promise.resolve(out);
    return target.then(function (p) { return openPath(p, undefined, true); }).then(function () {
      if (newDialog.pending) newDialog.pending(true);
      return true;
    });
  }, function (e) {
    if (e && e.code === 3) {
      setStatus('已取消');
      toast('已取消压缩', 'warn');
      if (newDialog.pending) newDialog.pending(false);
      return false;
    }
    toastErr(e);
    if (S.doc === doc) {
      openModal(NEW_DIALOG, cancelNewDialog);
      showNewError(joinMessage('压缩失败：', errMessage(e)));
      $('qv-new-save').disabled = false;
    }
    return false;
  });
}

function togglePasswordField(inputId, buttonId) {
  var input = $(inputId);
  var show = input.type === 'password';
  input.type = show ? 'text' : 'password';
  $(buttonId).textContent = show ? '隐藏' : '显示';
}

function browseOutput() {
  var format = chosenFormat();
  ipc('pick_save', { format: format.split('.')[0], name: basename($('qv-new-out').value.trim()) || undefined }).then(function (r) {
    if (!r || !r.path || !newArchiveDialogOpen()) return;
    setShownField('qv-new-out', r.path);
    newDialog.autoName = false;
  }, function (e) { showNewError(errMessage(e)); });
}

// ---- the output name from the identity row ----------------------------------------------------

var OUTPUT_NAME_EXT = ['.zip', '.7z', '.tar.gz', '.tar.zst'];

function renameOutputInline() {
  var doc = S.doc;
  if (!doc || doc.kind !== 'virtual') return;
  var label = $('qv-id-name');
  var current = doc.path ? basename(doc.path) : '未命名.' + doc.format.toLowerCase();
  var input = document.createElement('input');
  input.className = 'qv-inline-rename';
  input.id = 'qv-id-name-edit';
  input.dir = 'auto';
  input.value = current;
  input.setAttribute('aria-label', '输出文件名');
  label.hidden = true;
  label.after(input);
  var done = false;
  var finish = function (commit) {
    if (done) return;
    var name = input.value.trim();
    if (commit && name && name !== current) {
      if (D.badSegment(name)) { toast('名称不能为空、不能含 \\ 或 /，也不能是 . 或 ..', 'err'); input.focus(); return; }
      var lower = name.toLowerCase();
      if (!OUTPUT_NAME_EXT.some(function (e) { return lower.endsWith(e) && lower.length > e.length; })) {
        name += '.' + doc.format.toLowerCase();
      }
      var folder = doc.path ? dirname(doc.path) : '';
      doc.path = folder ? joinPath(folder, name) : name;
      docMarkDirty();
    }
    done = true;
    input.remove();
    label.hidden = false;
    renderIdentity();
    if (S.doc === doc) listEl().focus();
  };
  input.addEventListener('keydown', function (ev) {
    ev.stopPropagation();
    if (composingKey(ev)) return;
    if (ev.key === 'Enter') { ev.preventDefault(); finish(true); }
    else if (ev.key === 'Escape') { ev.preventDefault(); finish(false); }
  });
  input.addEventListener('mousedown', function (ev) { ev.stopPropagation(); });
  commitOnLeaving(input, function () { finish(true); });
  input.focus();
  var dot = current.toLowerCase().endsWith('.tar.gz') || current.toLowerCase().endsWith('.tar.zst')
    ? current.lastIndexOf('.tar.') : current.lastIndexOf('.');
  input.setSelectionRange(0, dot > 0 ? dot : current.length);
}

function bindSave() {
  $('qv-new-format').addEventListener('change', function () { showNewError(''); refreshFormatRows(); proposeOutput(); });
  $('qv-new-level').addEventListener('input', refreshLevel);
  $('qv-new-out').addEventListener('input', function () { newDialog.autoName = false; });
  $('qv-new-browse').addEventListener('click', browseOutput);
  $('qv-new-pw').addEventListener('input', refreshFormatRows);
  $('qv-new-pw-show').addEventListener('click', function () { togglePasswordField('qv-new-pw', 'qv-new-pw-show'); });
  $('qv-new-pw2-show').addEventListener('click', function () { togglePasswordField('qv-new-pw2', 'qv-new-pw2-show'); });
  $('qv-new-vol').addEventListener('input', function () {
    var bytes = V.parseSizeBytes($('qv-new-vol').value, !newDialog.volumeRequired);
    $('qv-new-vol').classList.toggle('invalid', bytes === null);
    if (bytes > 0) rememberedVolumeBytes = bytes;
  });
  $('qv-new-more').addEventListener('toggle', function () {
    if ($('qv-new-more').open) $('qv-new-more').scrollIntoView({ block: 'nearest' });
  });
  $('qv-new-cancel').addEventListener('click', cancelNewDialog);
  $('qv-new-save').addEventListener('click', function () { if (!$('qv-new-save').disabled) doCreate(); });
  $(NEW_DIALOG).addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter' || composingKey(ev)) return;
    var tag = ev.target.tagName;
    if (tag === 'SELECT' || tag === 'BUTTON' || tag === 'SUMMARY' || tag === 'TEXTAREA') return;
    ev.preventDefault();
    ev.stopPropagation();
    if (!$('qv-new-save').disabled) doCreate();
  });
}
