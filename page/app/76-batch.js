// The batch queue: many archives extracted or tested one after the other through the single open
// session, then the previous archive reopened and a summary shown.

var BATCH_KINDS = {
  extract: {
    confirmTitle: '批量解压 ', confirmBody: '将按智能规则逐个解压到压缩包旁边的目录；同名文件一律自动重命名，加密包会逐个询问密码。',
    confirm: '开始解压'
  },
  test: { confirmTitle: '批量测试 ', confirmBody: '将逐个打开并校验全部条目，结束后汇总结果。', confirm: '开始测试' }
};

function pickBatchArchives(kind) {
  var k = kind === 'test' ? 'test' : 'extract';
  if (busy || batchActive) { toast('已有任务正在进行', 'err'); return Promise.resolve(false); }
  return afterGuard(function () {
    return ipc('pick_files').then(function (r) {
      var paths = r && Array.isArray(r.paths) ? r.paths.map(String).filter(Boolean) : [];
      if (!paths.length) return false;
      var archives = paths.filter(isArchivePath);
      if (!archives.length) { toast('所选文件中没有可识别的压缩包', 'err'); return false; }
      if (archives.length < paths.length) toast('已忽略 ' + (paths.length - archives.length) + ' 个非压缩包文件', 'warn');
      var text = BATCH_KINDS[k];
      return confirmDialog({
        title: text.confirmTitle + archives.length + ' 个压缩包', body: text.confirmBody, confirm: text.confirm, danger: false
      }).then(function (answer) {
        if (answer !== 'ok') return false;
        return k === 'test' ? batchTest(archives) : batchExtract(archives);
      });
    }, function (e) { toastErr(e); return false; });
  });
}

// A question about leaving (closing the window, installing an update) asked while the queue
// runs holds it before its next dialog, so that nothing covers the question; the answer may stop
// it. `batchRunning` covers the queue from its start to the end of its restore; `batchHeld` is
// the new archive the queue keeps aside meanwhile (its unsaved changes still count).
var batchRunning = false;
var batchHeld = null;
var batchHold = null;
var batchStopAsked = false;

// Holds the queue; the returned function lets it go on, or stops it when called with true.
function holdBatch() {
  var release;
  var hold = new Promise(function (r) { release = r; });
  batchHold = hold;
  return function (stop) {
    if (stop) {
      batchStopAsked = true;
      // A password dialog of the queue would keep it waiting: it is answered as cancelled.
      if (passwordSettle) passwordSettle(null);
    }
    if (batchHold === hold) batchHold = null;
    release();
  };
}

// Settles when the queue may go on to its next dialog; fails with code 3 once it was stopped.
function batchTurn() {
  if (batchHold) return batchHold.then(batchTurn);
  return batchStopAsked ? Promise.reject(cancelledError()) : Promise.resolve();
}

// One long task of the queue, started once no question holds it.
function batchTask(title, send) {
  return batchTurn().then(function () { return withProgress(title, send, { batch: true }); });
}

// The queue's password rule: on code 2 the remembered password, and when there is none or it
// fails, the dialog once; the typed password is tried once and its failure is the step's, so an
// unknown password fails that archive and the queue goes on. Cancelling fails with code 3.
function batchPasswordRetry(attempt, path) {
  return withPasswordRetry(attempt, { path: path, askOnce: true, beforeAsk: batchTurn });
}

// Opens one archive of the queue, asking for its password as the queue does.
function batchOpenArchive(path) {
  return batchPasswordRetry(function (pw) {
    return ipc('open', pw ? { path: path, password: pw } : { path: path });
  }, path);
}

// Runs steps over the paths; a step resolves to a failure line or null, and throws code 3 to end
// the queue. `unsaved`: a new archive not saved yet, shown again afterwards (it has nothing in the
// session the queue uses).
function runBatch(paths, step, unsaved) {
  if (busy || batchActive) { toast('已有任务正在进行', 'err'); return Promise.resolve(null); }
  batchActive = true;
  batchRunning = true;
  batchStopAsked = false;
  batchHeld = unsaved || null;
  var before = S.path;
  resetDocState();
  var result = { ok: 0, bad: 0, cancelled: false, lines: [] };
  var next = function (k) {
    if (k >= paths.length) return Promise.resolve();
    var path = paths[k];
    var name = basename(path);
    return batchTurn().then(function () {
      return step(path, name, k + 1, paths.length);
    }).then(function (line) {
      if (line === null) result.ok++;
      else { result.bad++; result.lines.push(line); }
      return next(k + 1);
    }, function (e) {
      if (e && e.code === 3) { result.cancelled = true; return; }
      result.bad++;
      result.lines.push(joinMessage([named(name), '：'], errMessage(e)));
      return next(k + 1);
    });
  };
  // The queue ends (and the page is restored) on every path.
  return next(0).catch(function () {}).then(function () {
    batchActive = false;
    ipc('close').catch(function () {});
    var restore = before ? openPath(before, undefined, true).catch(function () { return false; })
      : Promise.resolve().then(function () {
        resetDocState();
        batchHeld = null;
        if (unsaved) showDoc(unsaved);
        else showView('home');
      });
    var ended = function () {
      batchHeld = null;
      batchRunning = false;
    };
    return restore.then(function () { ended(); return result; }, function (e) { ended(); throw e; });
  });
}

function batchExtract(paths, unsaved) {
  if (!Array.isArray(paths)) return pickBatchArchives('extract');
  return runBatch(paths, function (path, name, i, n) {
    setStatus(['批量解压 ' + i + '/' + n + '：', named(name)]);
    return batchOpenArchive(path).then(function () {
      return ipc('smart_dest');
    }).then(function (r) {
      var dest = r && r.path ? r.path : joinPath(dirname(path), archiveStem(name));
      return batchPasswordRetry(function (pw) {
        return batchTask(['正在解压 ', named(name), '（' + i + '/' + n + '）'], function () {
          return ipc('extract', { dest: dest, indices: [], policy: 'rename', password: pw || null });
        });
      }, path);
    }).then(function () { return null; });
  }, unsaved).then(function (res) {
    if (!res) return false;
    var summary = '成功 ' + res.ok + ' 个' + (res.bad ? ' · 失败 ' + res.bad + ' 个' : '') + (res.cancelled ? '（已取消）' : '');
    setStatus('批量解压完成：' + summary);
    if (res.lines.length) showMessage('批量解压完成', summary, res.lines.slice(0, 50));
    else toast('批量解压完成 · ' + res.ok + ' 个', 'ok');
    return true;
  });
}

function batchTest(paths) {
  if (!Array.isArray(paths)) return pickBatchArchives('test');
  return runBatch(paths, function (path, name, i, n) {
    setStatus(['批量测试 ' + i + '/' + n + '：', named(name)]);
    return batchOpenArchive(path).then(function () {
      return batchTask(['正在测试 ', named(name), '（' + i + '/' + n + '）'], function () { return ipc('test'); });
    }).then(function (r) {
      var failed = r && Array.isArray(r.failed) ? r.failed : [];
      return failed.length ? [named(name), '：' + failed.length + ' 个条目异常'] : null;
    });
  }).then(function (res) {
    if (!res) return false;
    var summary = '通过 ' + res.ok + ' 个' + (res.bad ? ' · 异常 ' + res.bad + ' 个' : '') + (res.cancelled ? '（已取消）' : '');
    setStatus('批量测试完成：' + summary);
    if (res.lines.length) showMessage('批量测试完成', summary, res.lines.slice(0, 50));
    else toast('批量测试完成 · ' + res.ok + ' 个全部通过', 'ok');
    return true;
  });
}
