// Dialogs and their stack, the password rule, long tasks behind the progress dialog, and toasts.

// ---- modal stack ----------------------------------------------------------------------------

var modalStack = [];
var modalCancel = new Map();
var modalReturn = new Map();
var PROGRESS_DIALOG = 'qv-dlg-progress';

function isShown(el) {
  return !!el && el.isConnected && !el.closest('[hidden]') && el.getClientRects().length > 0;
}

function focusablesIn(box) {
  var sel = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), ' +
    'textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';
  return Array.prototype.filter.call(box.querySelectorAll(sel), isShown);
}

function focusFirstIn(box) {
  var first = focusablesIn(box)[0];
  if (first) first.focus();
  else { box.tabIndex = -1; box.focus(); }
}

function setShellInert(on) {
  ['.qv-header', '.qv-views', '.qv-status'].forEach(function (sel) {
    var el = document.querySelector(sel);
    if (el) el.inert = on;
  });
}

function openModal(id, onCancel) {
  var box = $(id);
  if (!modalReturn.has(id)) modalReturn.set(id, document.activeElement);
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  var heading = box.querySelector('h2');
  if (heading) {
    if (!heading.id) heading.id = id + '-title';
    box.setAttribute('aria-labelledby', heading.id);
  }
  $('qv-modal-layer').classList.add('open');
  document.querySelectorAll('.qv-dialog').forEach(function (d) { d.hidden = d !== box; });
  setShellInert(true);
  if (modalStack.indexOf(id) < 0) modalStack.push(id);
  if (onCancel) modalCancel.set(id, onCancel);
  else modalCancel.delete(id);
  // A dialog that has put the focus on one of its controls by then (the convert dialog's start
  // button) keeps it: on a busy machine the frame may come after that.
  requestAnimationFrame(function () { if (!box.hidden && !box.contains(document.activeElement)) focusFirstIn(box); });
}

function settleModal(id) {
  var at = modalStack.indexOf(id);
  if (at >= 0) modalStack.splice(at, 1);
  modalCancel.delete(id);
  var box = $(id);
  if (box) box.hidden = true;
  var back = modalReturn.get(id);
  modalReturn.delete(id);
  if (modalStack.length) {
    var top = $(modalStack[modalStack.length - 1]);
    top.hidden = false;
    focusFirstIn(top);
    return;
  }
  $('qv-modal-layer').classList.remove('open');
  setShellInert(false);
  if (back && isShown(back) && typeof back.focus === 'function') back.focus();
  // Where the opener takes no focus (the page's body, when a menu opened the dialog) or is gone,
  // the focus leaves the hidden dialog now: until the browser's next layout moves it, a key
  // pressed meanwhile would go to the closed dialog's field and not to the page.
  if (box && box.contains(document.activeElement)) document.activeElement.blur();
}

function topModal() { return modalStack.length ? modalStack[modalStack.length - 1] : null; }

function closeTopModal() {
  var top = topModal();
  if (!top || top === PROGRESS_DIALOG) return;
  var cancel = modalCancel.get(top);
  if (cancel) cancel();
  else settleModal(top);
}

// Tab and Shift+Tab stay inside the top dialog.
function trapTab(ev) {
  var top = topModal();
  if (!top) return false;
  var items = focusablesIn($(top));
  if (!items.length) { ev.preventDefault(); return true; }
  var at = items.indexOf(document.activeElement);
  var next;
  if (ev.shiftKey) next = at <= 0 ? items[items.length - 1] : items[at - 1];
  else next = at < 0 || at === items.length - 1 ? items[0] : items[at + 1];
  ev.preventDefault();
  // A move by key shows its ring: WebKit draws none for a script's focus after a mouse click.
  next.focus({ focusVisible: true });
  return true;
}

// ---- fields holding a name or a path --------------------------------------------------------

// These fields hold a name or path exactly as it is used. When it holds characters that would
// make it look like another (shownName writes them out), it is shown below as the list shows it.
var SHOWN_FIELDS = ['qv-rename-input', 'qv-ex-dest', 'qv-new-out', 'qv-cv-out'];

function refreshShownField(id) {
  var value = $(id).value;
  var shown = shownName(value);
  var note = $(id + '-shown');
  note.hidden = shown === value;
  if (shown === value) note.textContent = '';
  else showIn(note, ['含不可见、控制或方向字符，转义后为：', named(value)]);
}

function setShownField(id, value) {
  $(id).value = value;
  refreshShownField(id);
}

function bindShownFields() {
  SHOWN_FIELDS.forEach(function (id) {
    $(id).addEventListener('input', function () { refreshShownField(id); });
  });
}

// ---- the generic dialogs --------------------------------------------------------------------

var confirmSettle = null;

// Resolves "ok", "alt" or "cancel". `body`: a text, or lines, each a message (names isolated).
function confirmDialog(opts) {
  var o = opts || {};
  if (confirmSettle) confirmSettle('cancel');
  return new Promise(function (resolve) {
    $('qv-confirm-title').textContent = o.title || '请确认';
    if (Array.isArray(o.body)) showLinesIn($('qv-confirm-body'), o.body);
    else $('qv-confirm-body').textContent = o.body || '';
    var ok = $('qv-confirm-ok');
    ok.textContent = o.confirm || '确定';
    ok.classList.toggle('danger', o.danger !== false);
    ok.classList.toggle('primary', o.danger === false);
    var alt = $('qv-confirm-alt');
    alt.textContent = o.alt || '';
    alt.hidden = !o.alt;
    confirmSettle = function (answer) {
      confirmSettle = null;
      settleModal('qv-dlg-confirm');
      resolve(answer);
    };
    openModal('qv-dlg-confirm', function () { confirmSettle('cancel'); });
  });
}

var messageSettle = null;

// `subtitle`: a message; `body`: a text, or lines (names, messages), each written out as a message.
function showMessage(title, subtitle, body) {
  if (messageSettle) messageSettle();
  return new Promise(function (resolve) {
    $('qv-message-title').textContent = title || '提示';
    var sub = $('qv-message-sub');
    showIn(sub, subtitle || '');
    sub.hidden = !sub.textContent;
    var text = $('qv-message-body');
    if (Array.isArray(body)) showLinesIn(text, body);
    else text.textContent = body || '';
    text.hidden = !text.textContent;
    messageSettle = function () {
      messageSettle = null;
      settleModal('qv-dlg-message');
      resolve();
    };
    openModal('qv-dlg-message', function () { messageSettle(); });
  });
}

var passwordSettle = null;

// The typed text (possibly empty), or null when cancelled. A ticked box stores a non-empty
// password for the archive at once.
function askPassword(name, error, path) {
  if (passwordSettle) passwordSettle(null);
  return new Promise(function (resolve) {
    showIn($('qv-pw-text'), ['「', named(name || '压缩包'), '」已加密，请输入密码。']);
    var err = $('qv-pw-error');
    showIn(err, error || '');
    err.hidden = !error;
    var input = $('qv-pw-input');
    input.value = '';
    input.type = 'password';
    $('qv-pw-show').textContent = '显示';
    $('qv-pw-remember').checked = false;
    passwordSettle = function (value) {
      passwordSettle = null;
      settleModal('qv-dlg-password');
      if (value !== null && value !== '' && $('qv-pw-remember').checked) {
        ipc('pw_set', { path: path || S.path || '', password: value }).catch(function () {});
      }
      resolve(value);
    };
    openModal('qv-dlg-password', function () { passwordSettle(null); });
    setTimeout(function () { if (passwordSettle) input.focus(); }, 30);
  });
}

function cancelledError() {
  var e = new Error('已取消');
  e.code = 3;
  return e;
}

// Runs attempt(password) and follows the password rule on code 2: a remembered password once when
// the first try carried none, then the dialog with the failure's message until it succeeds, fails
// otherwise, or is cancelled (code 3). `askOnce`: the typed password is tried once and its
// failure is the caller's (the batch queue goes on with its next archive). `beforeAsk`: returns a
// promise the dialog waits for.
function withPasswordRetry(attempt, opts) {
  var o = opts || {};
  var path = o.path || S.path || '';
  var name = o.name || basename(path);
  var again = function (pw) {
    return attempt(pw).catch(function (e) {
      if (!e || e.code !== 2) throw e;
      return ask(e);
    });
  };
  var ask = function (failure) {
    var dialog = function () {
      return askPassword(name, errMessage(failure), path).then(function (pw) {
        if (pw === null) throw cancelledError();
        return o.askOnce ? attempt(pw) : again(pw);
      });
    };
    return o.beforeAsk ? o.beforeAsk().then(dialog) : dialog();
  };
  return attempt(o.password || null).catch(function (e) {
    if (!e || e.code !== 2) throw e;
    if (o.password) return ask(e);
    return ipc('pw_get', { path: path }).then(function (r) {
      return r && typeof r.password === 'string' && r.password ? r.password : null;
    }, function () { return null; }).then(function (remembered) {
      return remembered === null ? ask(e) : again(remembered);
    });
  });
}

// ---- long tasks -----------------------------------------------------------------------------

var progressTimer = null;
var progressState = null;
var COUNT_PHASES = ['列举', '扫描'];

// The engine reports in several shapes: per entry (done restarts with each entry), one running
// count while the entry changes, a closing report with done = total and no entry, and a running
// count against one entry's size. The running total below never counts twice and never goes back.
function newProgressState(options) {
  var now = Date.now();
  return {
    start: now, lastSample: now, lastDone: 0, speed: 0, sampled: false, wholeTotal: (options && options.total) || 0,
    overall: 0, committed: 0, entry: null, entryDone: 0, perEntry: false, shownPct: 0, indeterminate: false
  };
}

function trackProgress(st, p) {
  var done = Math.max(0, Number(p.done) || 0);
  var total = Math.max(0, Number(p.total) || 0);
  var entry = p.entry ? String(p.entry) : '';
  var counting = COUNT_PHASES.indexOf(p.phase) >= 0 && total > 0;
  if (counting) {
    st.overall = Math.max(st.overall, done);
    return { done: st.overall, total: total, count: true };
  }
  if (entry && entry !== st.entry) {
    // A new entry whose count starts below the running total: counts restart per entry.
    if (st.entry !== null && done < st.overall) st.perEntry = true;
    if (st.perEntry) st.committed += st.entryDone;
    st.entry = entry;
    st.entryDone = 0;
  }
  if (st.perEntry) {
    if (entry) st.entryDone = Math.max(st.entryDone, done);
    st.overall = Math.max(st.overall, st.committed + st.entryDone);
  } else {
    st.entryDone = done;
    st.overall = Math.max(st.overall, done);
  }
  var whole = st.wholeTotal;
  if (!whole && !st.perEntry && total >= st.overall) whole = total;
  return { done: st.overall, total: whole, count: false };
}

function renderProgress(st, p) {
  showIn($('qv-prog-entry'), p.entry ? [named(p.entry)] : '');
  var view = trackProgress(st, p);
  var now = Date.now();
  if (now - st.lastSample >= 300) {
    var dt = (now - st.lastSample) / 1000;
    var amount = Math.max(0, view.done - st.lastDone);
    st.speed = st.sampled ? 0.7 * st.speed + 0.3 * amount / dt : amount / dt;
    st.sampled = true;
    st.lastSample = now;
    st.lastDone = view.done;
  }
  var bar = $('qv-prog-bar');
  var track = $('qv-prog-track');
  if (view.total > 0) {
    st.indeterminate = false;
    var pct = Math.max(st.shownPct, Math.min(100, view.done / view.total * 100));
    st.shownPct = pct;
    track.classList.remove('indeterminate');
    bar.style.width = pct + '%';
    track.setAttribute('aria-valuenow', String(Math.round(pct)));
    $('qv-prog-pct').textContent = pct.toFixed(1) + '%';
    $('qv-prog-speed').textContent = view.count
      ? (st.speed > 0 ? Math.round(st.speed) + ' 项/s' : '')
      : fmtSpeed(st.speed);
    var remaining = st.speed > 0 && view.total > view.done ? (view.total - view.done) / st.speed : 0;
    $('qv-prog-time').textContent = '剩余 ' + fmtClock(remaining);
  } else {
    st.indeterminate = true;
    track.classList.add('indeterminate');
    track.removeAttribute('aria-valuenow');
    bar.style.width = '';
    $('qv-prog-pct').textContent = '处理中…';
    $('qv-prog-speed').textContent = view.done > 0 ? fmtSize(view.done) + ' 已处理' : '';
    $('qv-prog-time').textContent = '已用 ' + fmtClock((now - st.start) / 1000);
  }
}

function swallow(promise) {
  if (promise && typeof promise.catch === 'function') promise.catch(function () {});
}

// Runs one long command behind the progress dialog. `task` is the command's promise, or a
// function that sends it once the task is allowed to start.
function withProgress(title, task, options) {
  var o = options || {};
  if (batchActive && !o.batch) {
    if (typeof task !== 'function') swallow(task);
    return Promise.reject(new Error('批量任务进行中，请稍候'));
  }
  if (busy) {
    if (typeof task !== 'function') swallow(task);
    return Promise.reject(new Error('已有任务正在进行，请稍候'));
  }
  busy = true;
  var st = newProgressState(o);
  progressState = st;
  showIn($('qv-prog-title'), title);
  $('qv-prog-entry').textContent = '';
  $('qv-prog-track').classList.remove('indeterminate');
  $('qv-prog-track').setAttribute('aria-valuenow', '0');
  $('qv-prog-bar').style.width = '0%';
  $('qv-prog-pct').textContent = '0%';
  $('qv-prog-speed').textContent = '';
  $('qv-prog-time').textContent = '已用 00:00';
  $('qv-prog-cancel').disabled = false;
  progressCb = function (p) { renderProgress(st, p); };
  progressTimer = setInterval(function () {
    if (st.indeterminate) $('qv-prog-time').textContent = '已用 ' + fmtClock((Date.now() - st.start) / 1000);
  }, 500);
  openModal(PROGRESS_DIALOG);
  var promise;
  try {
    promise = Promise.resolve(typeof task === 'function' ? task() : task);
  } catch (e) {
    promise = Promise.reject(e);
  }
  var finish = function () {
    clearInterval(progressTimer);
    progressTimer = null;
    progressCb = null;
    progressState = null;
    busy = false;
    settleModal(PROGRESS_DIALOG);
  };
  return promise.then(function (r) { finish(); return r; }, function (e) { finish(); throw e; });
}

function cancelRunningTask() {
  $('qv-prog-cancel').disabled = true;
  setStatus('正在取消…');
  ipc('cancel').catch(function () {});
}

// ---- toasts ---------------------------------------------------------------------------------

var TOAST_LIFE = { err: 0, warn: 4800, ok: 3400, info: 3400 };

function hideToast(el) {
  if (el.dataset.leaving) return;
  el.dataset.leaving = '1';
  var hadFocus = el.contains(document.activeElement);
  el.classList.add('leaving');
  setTimeout(function () {
    el.remove();
    var back = el.qvFocusBefore;
    if (hadFocus && back && isShown(back)) back.focus();
  }, 260);
}

// `text`: a message (names isolated); kind: "ok", "warn", "err" or none; actions: [{label, action}].
function toast(text, kind, actions) {
  var box = $('qv-toasts');
  if (!box) return null;
  var k = kind === 'ok' || kind === 'warn' || kind === 'err' ? kind : 'info';
  var el = document.createElement('div');
  el.className = 'qv-toast ' + k;
  el.setAttribute('role', k === 'err' ? 'alert' : 'status');
  el.qvFocusBefore = document.activeElement;
  var msg = document.createElement('span');
  msg.className = 'qv-toast-text';
  showIn(msg, text);
  el.appendChild(msg);
  (actions || []).forEach(function (a) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'qv-toast-action';
    b.textContent = a.label;
    b.addEventListener('click', function () { hideToast(el); a.action(); });
    el.appendChild(b);
  });
  var close = document.createElement('button');
  close.type = 'button';
  close.className = 'qv-toast-close';
  close.textContent = '×';
  close.setAttribute('aria-label', '关闭提示');
  close.addEventListener('click', function () { hideToast(el); });
  el.appendChild(close);
  box.appendChild(el);
  var life = actions && actions.length ? 6200 : TOAST_LIFE[k];
  if (life) setTimeout(function () { hideToast(el); }, life);
  return el;
}

function toastErr(e) {
  setStatus(errMessage(e));
  toast(errMessage(e), 'err');
}

// ---- shortcut dialog ------------------------------------------------------------------------

var SHORTCUTS = [
  ['通用', [['Ctrl O', '打开压缩包'], ['Ctrl N', '新建压缩包'], ['Ctrl S', '保存全部更改'], ['Ctrl W', '关闭当前压缩包'],
    ['Ctrl H', '返回首页'], ['Ctrl ,', '打开设置'], ['F1', '本帮助'], ['Esc', '逐级返回 / 取消'],
    ['F10', '转到菜单栏 / 再按返回'], ['Alt', '单独按下松开：同 F10']]],
  ['浏览包内', [['Ctrl A', '全选'], ['Ctrl Shift A', '反向选择'], ['Ctrl F', '搜索包内条目'], ['Ctrl E', '智能解压'],
    ['Enter', '打开 / 展开收起目录'], ['F2', '重命名'], ['Ctrl Shift N', '新建文件夹'], ['Delete', '删除选中项'],
    ['Ctrl V', '粘贴文件到当前目录'], ['拖拽', '条目移到目标文件夹归组'], ['Backspace', '收起目录 / 转到父目录'],
    ['空格', '开关预览面板'], ['Alt P', '开关预览面板'], ['方向键', '移动焦点；左右展开收起'], ['PageUp PageDown', '翻页移动']]],
  ['预览', [['滚轮', '逐个切换文件预览'], ['查找框 Enter', '跳到下一个匹配'], ['查找框 Esc', '清除查找'], ['Esc', '关闭预览面板']],
    '新建工作台（未保存的虚拟包）', [['拖入文件', '加入待打包清单'], ['Ctrl S', '设定参数并保存为压缩包'],
      ['Ctrl Shift N', '新建文件夹'], ['F2', '重命名 / 根节点改输出文件名']]]
];

function shortcutRows(list, target) {
  list.forEach(function (row) {
    var line = document.createElement('div');
    line.className = 'qv-keys-row';
    var keys = document.createElement('span');
    keys.className = 'qv-keys';
    row[0].split(' ').forEach(function (k) {
      var kbd = document.createElement('kbd');
      kbd.textContent = k;
      keys.appendChild(kbd);
    });
    var meaning = document.createElement('span');
    meaning.textContent = row[1];
    line.append(keys, meaning);
    target.appendChild(line);
  });
}

function openShortcuts() {
  var grid = $('qv-keys-grid');
  if (!grid.childElementCount) {
    SHORTCUTS.forEach(function (col) {
      var box = document.createElement('section');
      var h = document.createElement('h3');
      h.textContent = col[0];
      box.appendChild(h);
      shortcutRows(col[1], box);
      if (col[2]) {
        var h2 = document.createElement('h3');
        h2.textContent = col[2];
        box.appendChild(h2);
        shortcutRows(col[3], box);
      }
      grid.appendChild(box);
    });
  }
  openModal('qv-dlg-keys');
}

function bindDialogs() {
  bindShownFields();
  $('qv-modal-layer').addEventListener('mousedown', function (ev) {
    if (ev.target.classList.contains('qv-mask')) closeTopModal();
  });
  $('qv-confirm-ok').addEventListener('click', function () { if (confirmSettle) confirmSettle('ok'); });
  $('qv-confirm-alt').addEventListener('click', function () { if (confirmSettle) confirmSettle('alt'); });
  $('qv-confirm-cancel').addEventListener('click', closeTopModal);
  $('qv-message-ok').addEventListener('click', closeTopModal);
  $('qv-pw-cancel').addEventListener('click', function () { if (passwordSettle) passwordSettle(null); });
  $('qv-pw-ok').addEventListener('click', function () { if (passwordSettle) passwordSettle($('qv-pw-input').value); });
  $('qv-dlg-password').addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter' || composingKey(ev) || ev.target.tagName === 'BUTTON' || !passwordSettle) return;
    ev.preventDefault();
    ev.stopPropagation();
    passwordSettle($('qv-pw-input').value);
  });
  $('qv-pw-show').addEventListener('click', function () {
    var input = $('qv-pw-input');
    var show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    $('qv-pw-show').textContent = show ? '隐藏' : '显示';
  });
  $('qv-prog-cancel').addEventListener('click', cancelRunningTask);
  $('qv-keys-close').addEventListener('click', closeTopModal);
}
