// Archive tools: conversion, the self-extractor, repair, comparison, entry properties with
// SHA-256, handing an entry to its default program or the file manager, and the name encoding.

function taskRunning() {
  if (!busy && !batchActive) return false;
  toast('已有任务正在进行', 'err');
  return true;
}

function openFolderAction(path) {
  return { label: '打开文件夹', action: function () { ipc('open_path', { path: dirname(path) || '/' }).catch(toastErr); } };
}

// ---- conversion -----------------------------------------------------------------------------

var CONVERT_TARGETS = {
  'zip': { ext: '.zip', label: 'ZIP' },
  '7z': { ext: '.7z', label: '7Z' },
  'tar.gz': { ext: '.tar.gz', label: 'TAR+GZ' },
  'tar.zst': { ext: '.tar.zst', label: 'TAR+ZSTD' }
};

// A format that stores no encryption refuses a password rather than writing the files in clear;
// '' when the password can be kept.
function passwordRefusal(format, password) {
  if (!password || format === 'zip' || format === '7z') return '';
  var target = CONVERT_TARGETS[format];
  return (target ? target.label : String(format).toUpperCase()) + ' 不支持加密，密码仅对 ZIP / 7Z 生效';
}

// The archive's own extension as named ("a.tar.gz" -> ".tar.gz").
function archiveExtension(name) {
  return String(name).slice(archiveStem(name).length).toLowerCase();
}

// The output proposed for a format: beside the text in the field, else beside the archive, never
// the archive itself.
function proposeConvertOutput(current, format) {
  var target = CONVERT_TARGETS[format];
  var from = String(current || '').trim() || S.path || '';
  var name = basename(from);
  var stem = archiveStem(name);
  var source = basename(S.path || '');
  var sourceStem = archiveStem(source);
  // The suffix this dialog added for another format is dropped again.
  if (stem === sourceStem + '-converted') stem = sourceStem;
  if (stem === sourceStem && archiveExtension(source) === target.ext) stem += '-converted';
  return joinPath(dirname(from), stem + target.ext);
}

function convertError(text) {
  var err = $('qv-cv-error');
  showIn(err, text || '');
  err.hidden = !text;
}

var convertOutputFor = null;

function showConvertDialog(keep) {
  showIn($('qv-cv-line'), ['把「', named(basename(S.path)), '」转换为新格式重新打包（原文件不动）。']);
  if (!keep) {
    $('qv-cv-format').value = 'zip';
    $('qv-cv-pw').value = '';
    $('qv-cv-pw').type = 'password';
    $('qv-cv-show').textContent = '显示';
    // The field keeps a folder chosen for this archive, never one proposed for another.
    var current = convertOutputFor === S.path ? $('qv-cv-out').value : '';
    convertOutputFor = S.path;
    setShownField('qv-cv-out', proposeConvertOutput(current, 'zip'));
    convertError('');
  }
  openModal('qv-dlg-convert');
  setTimeout(function () { if (topModal() === 'qv-dlg-convert') $('qv-cv-start').focus(); }, 30);
}

function openConvert() {
  if (!isPhysical() || !S.path || taskRunning()) return;
  noteUnsavedEffect('转换结果');
  showConvertDialog(false);
}

function startConvert() {
  var format = $('qv-cv-format').value;
  var target = CONVERT_TARGETS[format];
  var out = $('qv-cv-out').value.trim();
  var password = $('qv-cv-pw').value;
  if (!out) { convertError('请指定输出路径'); return; }
  if (!out.toLowerCase().endsWith(target.ext)) out += target.ext;
  var refusal = passwordRefusal(format, password);
  if (refusal) { convertError(refusal); return; }
  setShownField('qv-cv-out', out);
  convertError('');
  settleModal('qv-dlg-convert');
  setStatus('正在转换…');
  var payload = { out: out, format: format, password: password || null };
  return withProgress('正在转换格式', function () { return ipc('convert', payload); }).then(function (r) {
    var made = r && r.out ? r.out : out;
    setStatus(['转换完成：', named(made)]);
    toast('转换完成 · ' + target.label, 'ok', [
      openFolderAction(made),
      { label: '打开压缩包', action: function () { openPath(made); } }
    ]);
  }, function (e) {
    if (e && e.code === 3) {
      setStatus('已取消');
      toast('已取消转换');
      return;
    }
    toastErr(e);
    convertError(joinMessage('转换失败：', errMessage(e)));
    showConvertDialog(true);
  });
}

function browseConvertOutput() {
  var format = $('qv-cv-format').value;
  ipc('pick_save', { format: format.split('.')[0] }).then(function (r) {
    if (r && r.path) setShownField('qv-cv-out', r.path);
  }, toastErr);
}

// ---- self-extractor -------------------------------------------------------------------------

function openSfx() {
  if (!isZipDoc()) { toast('自解压包只支持 ZIP 压缩包', 'err'); return Promise.resolve(false); }
  if (taskRunning()) return Promise.resolve(false);
  noteUnsavedEffect('自解压包');
  // The stub is a Linux program: the proposed name carries no ".exe".
  return ipc('pick_save', { format: 'exe', name: archiveStem(basename(S.path)) }).then(function (r) {
    if (!r || !r.path) return false;
    var out = r.path;
    return withProgress('正在创建自解压包', function () { return ipc('make_sfx', { out: out }); }).then(function (done) {
      var made = done && done.out ? done.out : out;
      setStatus(['已创建自解压包 → ', named(made)]);
      toast('自解压包已创建', 'ok', [openFolderAction(made)]);
      return true;
    });
  }).catch(function (e) {
    if (e && e.code === 3) { setStatus('已取消'); return false; }
    toastErr(e);
    return false;
  });
}

// ---- repair ---------------------------------------------------------------------------------

function countOf(v) { return Array.isArray(v) ? v.length : Math.max(0, Number(v) || 0); }
function textsOf(v) { return Array.isArray(v) ? v.map(String) : []; }

// The report's lines, its names isolated; notes (which may quote names) each a line of their own.
function repairReportLines(r) {
  var lines = [['已生成：', named(r.out || '')], '完整恢复 ' + countOf(r.recovered) + ' 项'];
  var partial = textsOf(r.partial);
  var skipped = textsOf(r.skipped);
  var notes = textsOf(r.notes);
  if (partial.length) lines.push(joinMessage('部分恢复：', namesJoined(partial, '、')));
  if (skipped.length) lines.push(joinMessage('无法恢复：', namesJoined(skipped, '、')));
  if (notes.length) lines = lines.concat([''], notes);
  return lines;
}

function openRepair() {
  if (taskRunning()) return Promise.resolve(false);
  return ipc('pick_open').then(function (picked) {
    if (!picked || !picked.path) return false;
    var path = picked.path;
    return withProgress('正在修复压缩包', function () { return ipc('repair', { path: path }); }).then(function (r) {
      showMessage('修复完成', [named(basename(path))], repairReportLines(r || {}));
      return true;
    });
  }).catch(function (e) {
    if (errText(e).indexOf('无需修复') >= 0) toast('压缩包可以正常打开，无需修复');
    else toastErr(e);
    return false;
  });
}

// ---- comparison -----------------------------------------------------------------------------

// The report's lines, each name isolated: a right-to-left name keeps its place before its sizes.
function compareReportLines(r, archiveA, archiveB) {
  var a = named(archiveA);
  var b = named(archiveB);
  var num = function (v) { return Math.max(0, Number(v) || 0); };
  var lines = ['相同条目：' + num(r.same), ['仅在「', a, '」：' + num(r.onlyACount)], ['仅在「', b, '」：' + num(r.onlyBCount)],
    '内容不同：' + num(r.changedCount)];
  var section = function (title, items, total, line) {
    var list = Array.isArray(items) ? items : [];
    if (!list.length) return;
    lines.push('', joinMessage(asIs('— '), title, asIs(' —')));
    list.forEach(function (it) { lines.push(joinMessage(asIs('  '), line(it))); });
    if (num(total) > list.length) lines.push(asIs('  … 还有 ' + (num(total) - list.length) + ' 项'));
  };
  section(['仅在「', a, '」'], r.onlyA, r.onlyACount, function (n) { return [named(n)]; });
  section(['仅在「', b, '」'], r.onlyB, r.onlyBCount, function (n) { return [named(n)]; });
  section('内容不同（大小 A → B）', r.changed, r.changedCount, function (c) {
    var it = c && typeof c === 'object' ? c : {};
    return [named(it.name), asIs('  ' + fmtSize(Number(it.sizeA) || 0) + ' → ' + fmtSize(Number(it.sizeB) || 0))];
  });
  return lines;
}

function openCompare() {
  if (!isPhysical() || taskRunning()) return Promise.resolve(false);
  return ipc('pick_open').then(function (picked) {
    if (!picked || !picked.path) return false;
    var other = picked.path;
    var attempt = function (pw) {
      return withProgress('正在对比压缩包', function () { return ipc('compare', { path: other, password: pw || null }); });
    };
    // A remembered password is looked up under B's path, and the dialog names B.
    return withPasswordRetry(attempt, { path: other, name: basename(other) }).then(function (r) {
      var res = r || {};
      var a = S.path ? basename(S.path) : '当前压缩包';
      var b = basename(other);
      var sub = ['「', named(a), '」（' + (Number(res.countA) || 0) + ' 个文件）↔ 「', named(b), '」（' + (Number(res.countB) || 0) +
        ' 个文件）· 按文件名 + 大小 / CRC 比较'];
      showMessage('对比结果', sub, compareReportLines(res, a, b));
      return true;
    });
  }).catch(function (e) {
    if (e && e.code === 3) { setStatus('已取消'); return false; }
    toastErr(e);
    return false;
  });
}

// ---- entry properties -----------------------------------------------------------------------

var AUDIO_EXT = new Set('mp3 flac ogg wav m4a opus'.split(' '));
var propsToken = 0;

function propertyRows(e, isDir, extra) {
  var rows = [['名称', String(e.name), 'name'], ['类型', isDir ? '文件夹' : '文件']];
  var inArchive = e.i >= 0 && !e.src;
  if (!isDir) rows.push(['大小', fmtSize(Number(e.size) || 0)]);
  if (!isDir && inArchive) {
    rows.push(['压缩后', fmtSize(Number(e.packed) || 0)]);
    if (e.size > 0 && e.packed > 0) rows.push(['压缩率', Math.round(e.packed / e.size * 100) + '%']);
  }
  if (e.method) rows.push(['压缩方式', String(e.method)]);
  if (e.crc32) rows.push(['CRC32', String(e.crc32), true]);
  if (!isDir) rows.push(['加密', e.encrypted ? '是' : '否']);
  if (e.mtime) rows.push(['修改时间', String(e.mtime)]);
  return rows.concat(extra);
}

// Page count or audio facts, from a preview of the entry; nothing when it fails.
function mediaRows(e) {
  var ext = extOf(e.name);
  if (!(e.i >= 0) || e.src || (ext !== 'pdf' && !AUDIO_EXT.has(ext))) return Promise.resolve([]);
  return ipc('preview', { index: e.i }).then(function (r) {
    var meta = r && r.meta && typeof r.meta === 'object' ? r.meta : {};
    var known = function (v) { return v !== undefined && v !== null; };
    var rows = [];
    if (ext === 'pdf') {
      if (known(meta.pages)) rows.push(['页数', String(meta.pages)]);
      return rows;
    }
    if (known(meta.duration)) rows.push(['时长', fmtClock(Number(meta.duration))]);
    if (known(meta.sampleRate)) rows.push(['采样率', meta.sampleRate + ' Hz']);
    if (known(meta.bitrate)) rows.push(['码率', meta.bitrate + ' kbps']);
    if (known(meta.channels)) rows.push(['声道数', String(meta.channels)]);
    return rows;
  }, function () { return []; });
}

function openProperties(row) {
  var item = typeof row === 'number' ? { e: S.entries[row], isDir: S.entries[row] && S.entries[row].isDir } : row;
  var e = item && item.e;
  if (!e) return Promise.resolve(false);
  var token = ++propsToken;
  return mediaRows(e).then(function (extra) {
    if (token !== propsToken) return false;
    var table = $('qv-props-table');
    table.textContent = '';
    propertyRows(e, !!item.isDir, extra).forEach(function (r) {
      var dt = document.createElement('dt');
      dt.textContent = r[0];
      var dd = document.createElement('dd');
      showIn(dd, r[2] === 'name' ? [named(r[1])] : r[1]);
      if (r[2]) dd.className = 'qv-mono';
      table.append(dt, dd);
    });
    var hashable = !item.isDir && e.i >= 0 && !e.src;
    $('qv-props-hash').hidden = !hashable;
    $('qv-props-sha-row').hidden = true;
    $('qv-props-sha-out').value = '';
    var btn = $('qv-props-sha');
    btn.disabled = false;
    btn.textContent = '计算 SHA-256';
    btn.onclick = function () {
      btn.disabled = true;
      btn.textContent = '计算中…';
      ipc('hash', { index: e.i }).then(function (r) {
        if (token !== propsToken) return;
        $('qv-props-sha-out').value = r && r.sha256 ? String(r.sha256) : '';
        $('qv-props-sha-row').hidden = false;
      }, function (err) {
        if (token === propsToken) toastErr(err);
      }).then(function () {
        if (token !== propsToken) return;
        btn.disabled = false;
        btn.textContent = '计算 SHA-256';
      });
    };
    openModal('qv-dlg-props');
    return true;
  });
}

// ---- default program and the file manager ---------------------------------------------------

function entryAt(target) {
  if (typeof target === 'number') return S.entries[target];
  return target && target.e ? target.e : null;
}

function doOpenExternal(target) {
  var e = entryAt(target);
  if (!e) return Promise.resolve(false);
  if (e.src) {
    return ipc('open_path', { path: e.src }).then(function () { toast('已用默认程序打开', 'ok'); return true; },
      function (err) { toastErr(err); return false; });
  }
  if (!(e.i >= 0)) { toast('这个项目还没保存进压缩包', 'err'); return Promise.resolve(false); }
  setStatus('正在解出临时文件…');
  return ipc('open_external', { index: e.i }).then(function () {
    setStatus('已交给默认程序打开（临时目录）');
    toast('已用默认程序打开', 'ok');
    return true;
  }, function (err) { toastErr(err); return false; });
}

function doReveal(target) {
  var e = entryAt(target);
  if (!e) return Promise.resolve(false);
  if (e.src) {
    return ipc('reveal_path', { path: e.src }).then(function () { setStatus('已在文件管理器中定位'); return true; },
      function (err) { toastErr(err); return false; });
  }
  if (!(e.i >= 0)) { toast('这个项目还没保存进压缩包', 'err'); return Promise.resolve(false); }
  return ipc('reveal', { index: e.i }).then(function () {
    setStatus('已在文件管理器中定位（临时目录）');
    return true;
  }, function (err) { toastErr(err); return false; });
}

// ---- file-name encoding ---------------------------------------------------------------------

var NAME_ENCODINGS = [['auto', '自动检测'], ['utf-8', 'utf-8'], ['gbk', 'gbk'], ['big5', 'big5'],
  ['shift-jis', 'shift-jis'], ['euc-kr', 'euc-kr'], ['cp437', 'cp437']];

function encodingMenuItems() {
  return NAME_ENCODINGS.map(function (row) {
    return { label: row[1], check: S.encoding === row[0], action: function () { switchEncoding(row[0]); } };
  });
}

function openEncodingMenu() {
  var btn = $('qv-status-enc');
  if (btn.disabled) return;
  var r = btn.getBoundingClientRect();
  showCtxMenu(r.left, Math.max(4, r.top - 260), encodingMenuItems(), btn);
}

function switchEncoding(value) {
  if (!isZipDoc()) return Promise.resolve(false);
  if (pendingCount() > 0) {
    toast('请先保存（Ctrl+S）或放弃未保存的更改，再切换文件名编码', 'err');
    return Promise.resolve(false);
  }
  return ipc('set_encoding', { encoding: value }).then(function (r) {
    S.encoding = value;
    applyRewrite({ entries: (r && r.entries) || [] }, true);
    setStatus('已切换当前压缩包文件名编码：' + (value === 'auto' ? '自动' : value));
    return true;
  }, function (e) { toastErr(e); return false; });
}

function bindTools() {
  $('qv-cv-format').addEventListener('change', function () {
    setShownField('qv-cv-out', proposeConvertOutput($('qv-cv-out').value, $('qv-cv-format').value));
  });
  $('qv-cv-browse').addEventListener('click', browseConvertOutput);
  $('qv-cv-show').addEventListener('click', function () {
    var input = $('qv-cv-pw');
    var show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    $('qv-cv-show').textContent = show ? '隐藏' : '显示';
  });
  $('qv-cv-cancel').addEventListener('click', closeTopModal);
  $('qv-cv-start').addEventListener('click', startConvert);
  $('qv-dlg-convert').addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter' || composingKey(ev) || ev.target.tagName === 'SELECT' || ev.target.tagName === 'BUTTON') return;
    ev.preventDefault();
    ev.stopPropagation();
    startConvert();
  });
  $('qv-props-close').addEventListener('click', closeTopModal);
  $('qv-props-sha-copy').addEventListener('click', function () { copyText($('qv-props-sha-out').value, 'SHA-256'); });
}
