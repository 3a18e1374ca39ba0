// Extraction from the open archive (the dialog and the quick forms), remembered destinations, and
// the integrity test.

// ---- remembered destinations and policy -----------------------------------------------------

var DEST_MAP_KEY = 'qv_dest_map';
var DEST_MRU_KEY = 'qv_dest_mru';
var LAST_DEST_KEY = 'qv_last_dest';
var LAST_POLICY_KEY = 'qv_last_policy';
var DEST_MAP_LIMIT = 50;
var DEST_MRU_LIMIT = 5;
var PREVIEW_LINES = 46;
var POLICIES = ['overwrite', 'skip', 'rename'];

// A storage or parse failure reads as empty; a failed write is ignored.
function storedText(key) {
  try { var v = localStorage.getItem(key); return typeof v === 'string' ? v : ''; } catch (e) { return ''; }
}

function storedJson(key, isShape) {
  try {
    var v = JSON.parse(storedText(key) || 'null');
    return isShape(v) ? v : null;
  } catch (e) {
    return null;
  }
}

function store(key, text) {
  try { localStorage.setItem(key, text); } catch (e) { /* kept for this run only */ }
}

function isPlainObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

function destMap() { return storedJson(DEST_MAP_KEY, isPlainObject) || {}; }

function destMru() {
  var list = storedJson(DEST_MRU_KEY, Array.isArray) || [];
  return list.filter(function (d) { return typeof d === 'string' && d; });
}

function lastPolicy() {
  var p = storedText(LAST_POLICY_KEY);
  return POLICIES.indexOf(p) >= 0 ? p : 'rename';
}

// Writing an archive's destination again moves it to the newest place, so the archive used most
// often is the last one forgotten.
function rememberDestination(archive, dest, policy) {
  store(LAST_DEST_KEY, dest);
  store(LAST_POLICY_KEY, policy);
  var map = destMap();
  delete map[archive];
  map[archive] = dest;
  var keys = Object.keys(map);
  keys.slice(0, Math.max(0, keys.length - DEST_MAP_LIMIT)).forEach(function (k) { delete map[k]; });
  store(DEST_MAP_KEY, JSON.stringify(map));
  var mru = [dest].concat(destMru().filter(function (d) { return d !== dest; })).slice(0, DEST_MRU_LIMIT);
  store(DEST_MRU_KEY, JSON.stringify(mru));
}

function fileNameWithoutExtension(name) {
  var dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : (dot === 0 ? '' : name);
}

function proposedDestination(archive) {
  var mapped = destMap()[archive];
  if (typeof mapped === 'string' && mapped) return mapped;
  var mru = destMru();
  if (mru.length) return mru[0];
  var last = storedText(LAST_DEST_KEY);
  if (last) return last;
  // An archive directly in the root has the root as its folder.
  return joinPath(dirname(archive) || '/', fileNameWithoutExtension(basename(archive)) || '解压结果');
}

// ---- shared start ---------------------------------------------------------------------------

// The archive indices to extract ([] = the whole archive), or null when extraction must not start.
function extractionIndices(positions) {
  if (!S.doc || !isPhysical() || !S.path) return null;
  if (busy || batchActive) { toast('已有任务正在进行', 'err'); return null; }
  var list = Array.isArray(positions) ? positions : [];
  var indices = arcIndices(list);
  if (list.length && !indices.length) {
    toast('选中的都是待保存的新增项，保存（Ctrl+S）后才能解压', 'err');
    return null;
  }
  noteUnsavedEffect('解压结果');
  return indices;
}

// The summed sizes of the chosen files, for the whole-task progress (all files for none chosen).
function extractTotal(indices) {
  var chosen = indices.length ? new Set(indices) : null;
  var total = 0;
  S.entries.forEach(function (e) {
    if (e.isDir || !(e.i >= 0)) return;
    if (!chosen || chosen.has(e.i)) total += Number(e.size) || 0;
  });
  return total;
}

// ---- content preview ------------------------------------------------------------------------

// Lines of the tree of the given entries, folders first then natural order, with counts.
function extractPreview(entries) {
  var root = { children: new Map(), folder: true };
  var files = 0;
  var bytes = 0;
  entries.forEach(function (e) {
    var parts = String(e.name || '').split('/').filter(function (s) { return s !== ''; });
    if (!parts.length) return;
    var node = root;
    parts.forEach(function (seg) {
      var next = node.children.get(seg);
      if (!next) { next = { name: seg, children: new Map(), folder: false }; node.children.set(seg, next); }
      node = next;
    });
    if (e.isDir) node.folder = true;
    else { files++; bytes += Number(e.size) || 0; }
  });
  var lines = [];
  var cut = false;
  var isFolder = function (n) { return n.folder || n.children.size > 0; };
  var walk = function (node, indent) {
    var kids = Array.from(node.children.values()).sort(function (a, b) {
      var fa = isFolder(a);
      var fb = isFolder(b);
      if (fa !== fb) return fa ? -1 : 1;
      return naturalCompare(a.name, b.name);
    });
    for (var k = 0; k < kids.length; k++) {
      if (lines.length >= PREVIEW_LINES) { cut = true; return; }
      var last = k === kids.length - 1;
      var kid = kids[k];
      lines.push([asIs(indent + (last ? '└─ ' : '├─ ')), named(kid.name), asIs(isFolder(kid) ? '/' : '')]);
      walk(kid, indent + (last ? '   ' : '│  '));
      if (cut) return;
    }
  };
  walk(root, '');
  return { lines: lines, cut: cut, files: files, bytes: bytes };
}

// ---- the dialog -----------------------------------------------------------------------------

var extractSettle = null;

function doExtract(positions) {
  var list = Array.isArray(positions) ? positions : [];
  var indices = extractionIndices(list);
  if (!indices) return Promise.resolve(false);
  var archive = S.path;
  var chosen = list.length ? list.map(function (p) { return S.entries[p]; }).filter(Boolean) : S.entries.slice();
  var preview = extractPreview(chosen);
  $('qv-ex-summary').textContent = '将解压 ' + preview.files + ' 个文件（共 ' + fmtSize(preview.bytes) + '）' +
    (list.length ? '（仅选中项）' : '（全部条目）') + '。';
  $('qv-ex-count').textContent = chosen.length + ' 项' + (preview.cut ? ' · 预览已截断' : '');
  var box = $('qv-ex-preview');
  showLinesIn(box, preview.lines.length ? preview.lines : ['（空压缩包）']);
  box.hidden = true;
  $('qv-ex-toggle').textContent = '查看内容';
  $('qv-ex-toggle').setAttribute('aria-expanded', 'false');
  var input = $('qv-ex-dest');
  input.value = proposedDestination(archive);
  var options = $('qv-ex-mru');
  options.textContent = '';
  destMru().forEach(function (d) {
    var o = document.createElement('option');
    o.value = d;
    if (shownName(d) !== d) o.label = shownText([named(d)]);
    options.appendChild(o);
  });
  var policy = lastPolicy();
  document.querySelectorAll('input[name="qv-ex-policy"]').forEach(function (r) { r.checked = r.value === policy; });
  refreshExtractStart();
  return new Promise(function (resolve) {
    extractSettle = function (go) {
      extractSettle = null;
      settleModal('qv-dlg-extract');
      if (!go) { resolve(false); return; }
      var dest = input.value.trim();
      var chosenPolicy = (document.querySelector('input[name="qv-ex-policy"]:checked') || {}).value || 'rename';
      rememberDestination(archive, dest, chosenPolicy);
      resolve(runExtract(dest, indices, chosenPolicy, extractTotal(indices)));
    };
    openModal('qv-dlg-extract', function () { extractSettle(false); });
    setTimeout(function () { if (extractSettle) { input.focus(); input.select(); } }, 30);
  });
}

function refreshExtractStart() {
  $('qv-ex-start').disabled = !$('qv-ex-dest').value.trim();
  refreshShownField('qv-ex-dest');
}

function toggleExtractPreview() {
  var box = $('qv-ex-preview');
  box.hidden = !box.hidden;
  $('qv-ex-toggle').textContent = box.hidden ? '查看内容' : '收起内容';
  $('qv-ex-toggle').setAttribute('aria-expanded', String(!box.hidden));
}

function browseExtractDest() {
  ipc('pick_dir').then(function (r) {
    if (r && r.path && extractSettle) {
      $('qv-ex-dest').value = r.path;
      refreshExtractStart();
    }
  }, toastErr);
}

// ---- quick extraction -----------------------------------------------------------------------

function quickExtractSmart() { return doExtractQuick(extractPositions(), 'smart'); }

function doExtractQuick(positions, mode) {
  var indices = extractionIndices(positions);
  if (!indices) return Promise.resolve(false);
  var folder = dirname(S.path);
  var dest = mode === 'here' ? folder : joinPath(folder, archiveStem(basename(S.path)));
  var stored = lastPolicy();
  var policy = stored === 'skip' ? 'skip' : 'rename';
  var destination = mode === 'smart'
    ? ipc('smart_dest').then(function (r) { return r && r.path ? r.path : dest; }, function () { return dest; })
    : Promise.resolve(dest);
  return destination.then(function (target) {
    dest = target;
    return ipc('extract_conflicts', { dest: dest, indices: indices });
  }).then(function (r) {
    var count = Number(r && r.count) || 0;
    if (count <= 0) return policy;
    var samples = r && Array.isArray(r.samples) ? r.samples.slice(0, 8).map(String) : [];
    return confirmDialog({
      title: '目标中已有同名文件',
      body: [joinMessage('发现 ' + count + ' 个同名条目', samples.length ? joinMessage('：', namesJoined(samples, '、')) : [],
        '。自动重命名会保留现有文件。')],
      confirm: '自动重命名', alt: '覆盖', danger: false
    }).then(function (answer) {
      if (answer === 'ok') return 'rename';
      if (answer === 'alt') return 'overwrite';
      return null;
    });
  }, function (e) {
    toastErr(e);
    return null;
  }).then(function (chosen) {
    if (!chosen) return false;
    return runExtract(dest, indices, chosen, extractTotal(indices));
  });
}

// ---- running ----------------------------------------------------------------------------------

function runExtract(dest, indices, policy, total) {
  setStatus('正在解压…');
  var ranCancelled = false;
  var attempt = function (pw) {
    return withProgress('正在解压', function () {
      return ipc('extract', { dest: dest, indices: indices, policy: policy, password: pw || null });
    }, { total: total }).catch(function (e) {
      ranCancelled = !!e && e.code === 3;
      throw e;
    });
  };
  return withPasswordRetry(attempt, { path: S.path, name: basename(S.path) }).then(function (r) {
    var where = (r && r.dest) || dest;
    var first = r && typeof r.first === 'string' && r.first ? r.first : null;
    setStatus(['解压完成 → ', named(where)]);
    var quiet = function (cmd, path) { ipc(cmd, { path: path }).catch(function () {}); };
    var actions = [{ label: '打开文件夹', action: function () { quiet('open_path', where); } }];
    if (first) actions.push({ label: '定位到首个文件', action: function () { quiet('reveal_path', first); } });
    actions.push({ label: '复制路径', action: function () { copyText(where, '路径'); } });
    toast(['解压完成 · ', named(basename(where.replace(/\/+$/, '')))], 'ok', actions);
    return true;
  }, function (e) {
    if (e && e.code === 3) {
      setStatus('已取消');
      if (ranCancelled) toast('已取消解压', 'warn');
      return false;
    }
    toastErr(e);
    return false;
  });
}

// ---- integrity test ---------------------------------------------------------------------------

function doTest() {
  if (!S.doc || !isPhysical() || !S.path) return Promise.resolve(false);
  if (busy || batchActive) { toast('已有任务正在进行', 'err'); return Promise.resolve(false); }
  setStatus('正在测试压缩包完整性…');
  // An encrypted archive asks for its password as extraction does.
  var attempt = function (pw) {
    return withProgress('正在测试完整性', function () { return ipc('test', { password: pw || null }); });
  };
  return withPasswordRetry(attempt, { path: S.path, name: basename(S.path) }).then(function (r) {
    var failed = r && Array.isArray(r.failed) ? r.failed.map(String) : [];
    if (!failed.length) {
      setStatus('测试通过：全部条目完整');
      toast('测试通过：全部条目完整', 'ok');
      return true;
    }
    setStatus('发现 ' + failed.length + ' 个问题条目');
    showMessage('测试完成：发现问题', '共 ' + failed.length + ' 个条目未能通过校验。', failed.slice(0, 200));
    return false;
  }, function (e) {
    if (e && e.code === 3) { setStatus('已取消'); return false; }
    toastErr(e);
    return false;
  });
}

function bindExtract() {
  $('qv-ex-dest').addEventListener('input', refreshExtractStart);
  $('qv-ex-dest').addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter' || composingKey(ev) || !extractSettle) return;
    ev.preventDefault();
    ev.stopPropagation();
    if (!$('qv-ex-start').disabled) extractSettle(true);
  });
  $('qv-ex-browse').addEventListener('click', browseExtractDest);
  $('qv-ex-toggle').addEventListener('click', toggleExtractPreview);
  $('qv-ex-start').addEventListener('click', function () { if (extractSettle) extractSettle(true); });
  $('qv-ex-cancel').addEventListener('click', closeTopModal);
}
