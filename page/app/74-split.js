// The split dialog: volume size for a new archive (leading into the save dialog), or cutting the
// opened archive file into numbered pieces.

var SPLIT_DIALOG = 'qv-dlg-split';
var SPLIT_PRESETS = ['100K', '500K', '1M', '2M', '5M', '10M', '100M', '500M', '1G'];
var DEFAULT_VOLUME_BYTES = 100 * 1048576;
var split = { mode: 'new', archiveSize: 0 };

function openSplitDialog() {
  var doc = S.doc;
  if (busy || batchActive) { toast('已有任务正在进行', 'err'); return; }
  if (!doc) { toast('请先打开一个压缩包，或新建一个压缩包', 'warn'); return; }
  if (doc.kind === 'virtual' && !liveItems(doc).length) { toast('压缩包还是空的，先添加文件或文件夹', 'err'); return; }
  if (doc.kind !== 'virtual' && (doc.isVolume || !S.path)) { toast('这已经是分片文件，无法再次分片', 'warn'); return; }
  split.mode = doc.kind === 'virtual' ? 'new' : 'existing';
  split.archiveSize = split.mode === 'existing' ? Number(S.fileSize) || 0 : 0;
  var existing = split.mode === 'existing';
  $('qv-split-source-row').hidden = !existing;
  $('qv-split-remove-row').hidden = !existing;
  $('qv-split-remove').checked = false;
  $('qv-split-hint').textContent = existing
    ? '把已存在的压缩包按字节切成 .001、.002 等分片文件；拼回来与原包完全一致。原压缩包默认保留。'
    : '设置每一片的大小。确认后选择输出位置，保存时自动生成 .001、.002 等分片文件。';
  refreshSplitSource();
  var field = $('qv-split-size');
  field.value = V.formatSizeBytes(rememberedVolumeBytes > 0 ? rememberedVolumeBytes : DEFAULT_VOLUME_BYTES);
  showSplitError('');
  refreshSplitEstimate();
  openModal(SPLIT_DIALOG);
  setTimeout(function () { if (topModal() === SPLIT_DIALOG) { field.focus(); field.select(); } }, 30);
  // A save since the opening may have changed the file: its size on disk counts.
  if (existing) {
    archiveSizeOnDisk(S.path).then(function (size) {
      if (size > 0 && topModal() === SPLIT_DIALOG) {
        split.archiveSize = size;
        refreshSplitSource();
        refreshSplitEstimate();
      }
    });
  }
}

// The file's size now (0 when it cannot be read).
function archiveSizeOnDisk(path) {
  return ipc('path_stats', { paths: [path] }).then(function (r) {
    var st = r && Array.isArray(r.stats) ? r.stats[0] : null;
    return st && st.size > 0 ? Number(st.size) : 0;
  }, function () { return 0; });
}

function refreshSplitSource() {
  showIn($('qv-split-source'), [named(S.path || ''), asIs(split.archiveSize > 0 ? '（' + fmtSize(split.archiveSize) + '）' : '')]);
}

function showSplitError(text) {
  var el = $('qv-split-error');
  showIn(el, text || '');
  el.hidden = !text;
  $('qv-split-size').classList.toggle('invalid', !!text);
}

function splitContentTotal() {
  if (split.mode === 'existing') return split.archiveSize;
  if (!S.doc) return 0;
  var total = 0;
  liveItems(S.doc).forEach(function (it) { if (!it.isDir) total += Number(it.size) || 0; });
  return total;
}

function refreshSplitEstimate() {
  var text = $('qv-split-size').value.trim();
  document.querySelectorAll('#qv-split-presets button').forEach(function (b) {
    b.classList.toggle('on', b.textContent === text);
  });
  var bytes = V.parseSizeBytes(text);
  var total = splitContentTotal();
  var out = $('qv-split-estimate');
  if (!bytes || !(total > 0)) { out.textContent = '—'; return; }
  var count = V.partCount(total, bytes);
  out.textContent = count <= 1 ? '1 片（内容比分片大小还小，不用分片）'
    : '预计切成 ' + count + ' 片（' + (split.mode === 'existing' ? '压缩包' : '待打包内容') + ' ' + fmtSize(total) +
      ' ÷ 每片 ' + fmtSize(bytes) + '）';
}

function confirmSplit() {
  var field = $('qv-split-size');
  var bytes = V.parseSizeBytes(field.value);
  if (!bytes) {
    showSplitError('请输入有效的大小，如 100K、500K、100M、1G（最小 100K）');
    field.focus();
    return;
  }
  if (busy || batchActive) { toast('已有任务正在进行', 'err'); return; }
  rememberedVolumeBytes = bytes;
  var removeSource = $('qv-split-remove').checked;
  settleModal(SPLIT_DIALOG);
  if (split.mode === 'existing') doSplitExisting(bytes, removeSource);
  else saveVirtualDoc(presetVolume(bytes));
}

function doSplitExisting(size, removeSource) {
  var path = S.path;
  if (!path) { toast('当前压缩包没有磁盘路径，无法分片', 'err'); return Promise.resolve(false); }
  if (pendingCount() > 0) { toast('当前压缩包有未保存的更改，请先保存再分片', 'warn'); return Promise.resolve(false); }
  return archiveSizeOnDisk(path).then(function (onDisk) {
    var archiveSize = onDisk || Number(S.fileSize) || 0;
    if (!archiveSize) { toast('读不到压缩包大小，无法分片', 'err'); return false; }
    var count = V.partCount(archiveSize, size);
    if (!count) { toast('压缩包比分片大小还小，无需分片', 'warn'); return false; }
    var targets = V.splitTargets(path, count);
    return ipc('path_stats', { paths: targets }).then(function (r) {
      var stats = r && Array.isArray(r.stats) ? r.stats : [];
      return targets.filter(function (t, k) { return stats[k] && stats[k].size !== null && stats[k].size !== undefined; });
    }, function () { return []; }).then(function (present) {
      if (!present.length) return false;
      return confirmDialog({
        title: '分片文件已存在',
        body: [['目标位置已有 ' + present.length + ' 个分片文件（如 ', named(basename(present[0])), '）。继续将覆盖它们。']],
        confirm: '覆盖', alt: '取消'
      }).then(function (answer) { return answer === 'ok' ? true : null; });
    }).then(function (overwrite) {
      if (overwrite === null) return false;
      return runSplit(path, size, removeSource, overwrite);
    });
  });
}

function runSplit(path, size, removeSource, overwrite) {
  setStatus('正在分片…');
  var payload = { path: path, out: path, size_bytes: size, remove_source: !!removeSource, overwrite: overwrite };
  return withProgress('正在分片', function () { return ipc('split_existing', payload); }).then(function (r) {
    var parts = r && Array.isArray(r.parts) ? r.parts : [];
    if (!parts.length) { toast('压缩包比分片大小还小，无需分片', 'warn'); return false; }
    if (r.closed || r.session_closed) {
      resetDocState();
      showView('home');
      if (!r.closed) toast('分片已生成，但原压缩包已无法重新打开，界面已关闭该文档', 'warn');
    }
    var base = basename(r.base || path);
    var text = ['已生成 ' + parts.length + ' 个分片（', named(base), '.001 …）'];
    setStatus(text);
    var dir = r.dir || dirname(path);
    toast(text, 'ok', [
      { label: '打开文件夹', action: function () { ipc('open_path', { path: dir }).catch(function () {}); } },
      { label: '打开第一片', action: function () { openPath(parts[0]); } }
    ]);
    if (r.source_remove_error) toast('分片已生成，但原压缩包删除失败（可能正被占用）：' + r.source_remove_error, 'err');
    return true;
  }, function (e) {
    if (e && e.code === 3) { setStatus('已取消'); return false; }
    if (e && e.session_closed) {
      resetDocState();
      showView('home');
      var text = joinMessage('分片失败，且原压缩包已无法重新打开，界面已关闭该文档：', errMessage(e));
      setStatus(text);
      toast(text, 'err');
      return false;
    }
    toastErr(e);
    return false;
  });
}

function bindSplit() {
  var presets = $('qv-split-presets');
  SPLIT_PRESETS.forEach(function (p) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'qv-preset';
    b.textContent = p;
    b.addEventListener('click', function () {
      $('qv-split-size').value = p;
      showSplitError('');
      refreshSplitEstimate();
      $('qv-split-size').focus();
    });
    presets.appendChild(b);
  });
  $('qv-split-size').addEventListener('input', function () { showSplitError(''); refreshSplitEstimate(); });
  $(SPLIT_DIALOG).addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter' || composingKey(ev) || ev.target.tagName === 'BUTTON') return;
    ev.preventDefault();
    ev.stopPropagation();
    confirmSplit();
  });
  $('qv-split-ok').addEventListener('click', confirmSplit);
  $('qv-split-cancel').addEventListener('click', closeTopModal);
}
