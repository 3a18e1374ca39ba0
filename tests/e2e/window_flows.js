// Stands in for a user at the page of the real window: runs the steps of window.__flow (set by a
// prelude the test writes) through the page's own controls, and reports what it saw as lines the
// bridge log keeps ("qvtest ..."; a text that is not JSON is logged as it is).
(function () {
  'use strict';
  var flow = window.__flow || {};

  function report(text) { window.chrome.webview.postMessage('qvtest ' + text); }
  function q(sel) { return document.querySelector(sel); }
  function shown(sel) {
    var el = q(sel);
    return !!el && !el.closest('[hidden]') && el.getClientRects().length > 0;
  }
  function until(label, cond) {
    return new Promise(function (resolve, reject) {
      var started = Date.now();
      (function poll() {
        var v;
        try { v = cond(); } catch (e) { v = false; }
        if (v) return resolve(v);
        if (Date.now() - started > 90000) return reject(new Error('timeout waiting for ' + label));
        setTimeout(poll, 50);
      })();
    });
  }
  function click(sel) {
    return until(sel, function () { return shown(sel) && !q(sel).disabled; }).then(function () { q(sel).click(); });
  }
  function type(sel, value) {
    return until(sel, function () { return shown(sel); }).then(function () {
      var el = q(sel);
      el.value = value;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
  }
  function press(key, opts) {
    var o = opts || {};
    var target = document.activeElement || document.body;
    var init = { key: key, ctrlKey: !!o.ctrl, bubbles: true, cancelable: true };
    // A press is the key down and up: the page takes a key it saw go down and not up as held.
    target.dispatchEvent(new KeyboardEvent('keydown', init));
    (document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keyup', init));
  }
  function status() { return (q('#qv-status-msg') || {}).textContent || ''; }
  function waitStatus(prefix) {
    return until('status ' + prefix, function () { return status().indexOf(prefix) === 0 ? status() : false; });
  }
  function rowNamed(name) {
    return Array.prototype.find.call(document.querySelectorAll('#qv-list-body .qv-row'), function (r) {
      return r.querySelector('.qv-name').textContent === name;
    });
  }
  function selectRow(name) {
    return until('row ' + name, function () { return rowNamed(name); }).then(function (row) {
      row.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
      row.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0 }));
      row.click();
    });
  }
  function menuItem(label) {
    return until('menu ' + label, function () {
      return Array.prototype.find.call(document.querySelectorAll('.qv-ctx .qv-mi'), function (m) {
        return m.textContent.indexOf(label) >= 0;
      });
    }).then(function (m) { m.click(); });
  }
  function confirmIfAsked(button) {
    return new Promise(function (r) { setTimeout(r, 300); }).then(function () {
      if (shown('#qv-dlg-confirm')) q(button || '#qv-confirm-ok').click();
    });
  }
  function idle() { return until('idle', function () { return !shown('#qv-dlg-progress'); }); }
  function browsing() {
    return until('browse view', function () {
      return q('#qv-view-browse').classList.contains('active') && !shown('#qv-dlg-progress');
    });
  }

  // Records what the progress dialog shows during the next task.
  function watchProgress() {
    var seen = { pcts: [], speed: false, remaining: false, first: 0, last: 0 };
    var observer = new MutationObserver(function () {
      seen.last = performance.now();
      if (!seen.first) seen.first = seen.last;
      var pct = parseFloat((q('#qv-prog-pct').textContent || '').replace('%', ''));
      if (isFinite(pct)) seen.pcts.push(pct);
      if ((q('#qv-prog-speed').textContent || '').indexOf('/s') > 0) seen.speed = true;
      if ((q('#qv-prog-time').textContent || '').indexOf('剩余') === 0) seen.remaining = true;
    });
    observer.observe(q('#qv-dlg-progress'), { subtree: true, childList: true, characterData: true });
    seen.stop = function () {
      observer.disconnect();
      var mono = seen.pcts.every(function (p, k) { return k === 0 || p >= seen.pcts[k - 1]; });
      return 'pcts=' + seen.pcts.length + ' mono=' + (mono ? 1 : 0) + ' speed=' + (seen.speed ? 1 : 0) +
        ' remaining=' + (seen.remaining ? 1 : 0) + ' ms=' + Math.round(seen.last - seen.first);
    };
    return seen;
  }

  function dropOn(sel, paths) {
    var r = q(sel).getBoundingClientRect();
    var ratio = window.devicePixelRatio || 1;
    window.qv._dropped(paths, (r.left + r.width / 2) * ratio, (r.top + r.height / 2) * ratio);
  }

  var FLOWS = {
    // The dialog with a typed destination, then the smart form.
    extract: function () {
      var watch;
      return browsing().then(function () { return click('#qv-cmd-extract'); })
        .then(function () { return type('#qv-ex-dest', flow.dest); })
        .then(function () { watch = watchProgress(); return click('#qv-ex-start'); })
        .then(function () { return waitStatus('解压完成'); })
        .then(function (s) { report('extract dialog ' + watch.stop() + ' status=' + s); })
        .then(function () { return click('#qv-cmd-smart'); })
        .then(function () { return confirmIfAsked(); })
        .then(function () { return until('second extraction', function () { return status() !== '' && status().indexOf('解压完成') === 0 && status().indexOf(flow.dest) < 0 ? status() : false; }); })
        .then(function (s) { report('extract smart status=' + s); });
    },
    // A drop of several archives on the home view and the batch choice; then the test of one.
    batch: function () {
      return until('home', function () { return q('#qv-view-home').classList.contains('active'); })
        .then(function () { window.qv._dropped(flow.archives); return click('#qv-confirm-ok'); })
        .then(function () { return waitStatus('批量解压完成'); })
        .then(function (s) { report('batch status=' + s); })
        .then(function () { window.qv._dropped([flow.damaged]); return browsing(); })
        .then(function () { return click('#qv-cmd-test'); })
        .then(function () { return until('test result', function () { return shown('#qv-dlg-message'); }); })
        .then(function () {
          report('test title=' + q('#qv-message-title').textContent + ' body=' + q('#qv-message-body').textContent.replace(/\n/g, '|'));
          q('#qv-message-ok').click();
        });
    },
    // Staged edits on the opened archive, then Ctrl+S.
    edit: function () {
      return browsing().then(function () { return selectRow(flow.remove); })
        .then(function () { return click('#qv-cmd-delete'); })
        .then(function () { return click('#qv-confirm-ok'); })
        .then(function () { return until('row ' + flow.folder, function () { return rowNamed(flow.folder); }); })
        .then(function (row) { row.querySelector('.qv-toggle').click(); return selectRow(flow.rename); })
        .then(function () { q('#qv-list').focus(); press('F2'); return type('#qv-rename-input', flow.renameTo); })
        .then(function () { return click('#qv-rename-ok'); })
        .then(function () { q('#qv-identity').click(); return click('#qv-cmd-mkdir'); })
        .then(function () {
          return until('inline rename', function () { return q('.qv-inline-rename'); }).then(function (input) {
            input.value = flow.newFolder;
            input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
            document.dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter', bubbles: true }));
          });
        })
        .then(function () { q('#qv-identity').click(); window.qv._dropped([].concat(flow.add)); return until('added', function () { return rowNamed(flow.addName); }); })
        .then(function () {
          if (!flow.comment) return null;
          return click('.qv-menu[data-menu="archive"]').then(function () { return menuItem('压缩包注释'); })
            .then(function () { return until('comment', function () { return !q('#qv-comment-text').disabled; }); })
            .then(function () { q('#qv-comment-text').value = flow.comment; return click('#qv-comment-save'); });
        })
        .then(function () { q('#qv-list').focus(); press('s', { ctrl: true }); return waitStatus('已保存'); })
        .then(function (s) { report('edit saved status=' + s); });
    },
    // Files dropped on the home card, Ctrl+S, the options typed into the dialog.
    create: function () {
      return until('home', function () { return q('#qv-view-home').classList.contains('active'); })
        .then(function () { dropOn('#qv-pack-card', flow.sources); return browsing(); })
        .then(function () { return until('rows', function () { return document.querySelectorAll('#qv-list-body .qv-row').length >= flow.sources.length; }); })
        .then(function () { q('#qv-list').focus(); press('s', { ctrl: true }); return until('dialog', function () { return shown('#qv-new-out'); }); })
        .then(function () {
          q('#qv-new-format').value = flow.format;
          q('#qv-new-format').dispatchEvent(new Event('change', { bubbles: true }));
          q('#qv-new-more').open = true;
          return type('#qv-new-out', flow.out);
        })
        .then(function () { return type('#qv-new-pw', flow.password || ''); })
        .then(function () { return type('#qv-new-pw2', flow.password || ''); })
        .then(function () { return type('#qv-new-vol', flow.volume || '0'); })
        .then(function () { return click('#qv-new-save'); })
        .then(function () { return waitStatus('已打开'); })
        .then(function (s) { report('create opened status=' + s + ' rows=' + document.querySelectorAll('#qv-list-body .qv-row').length); });
    },
    // The progress dialog's cancel during a large extraction, then the next command.
    cancel: function () {
      return browsing().then(function () { return click('#qv-cmd-extract'); })
        .then(function () { return type('#qv-ex-dest', flow.dest); })
        .then(function () { return click('#qv-ex-start'); })
        .then(function () { return until('progress', function () { return parseFloat(q('#qv-prog-pct').textContent) > 0; }); })
        .then(function () { return click('#qv-prog-cancel'); })
        .then(function () { return until('cancelled', function () { return status() === '已取消' ? status() : false; }); })
        .then(function (s) {
          var warn = q('.qv-toast.warn .qv-toast-text');
          report('cancel status=' + s + ' toast=' + (warn ? warn.textContent : ''));
        })
        .then(idle)
        .then(function () { return click('#qv-cmd-test'); })
        .then(function () { return waitStatus('测试通过'); })
        .then(function (s) { report('after cancel status=' + s); });
    }
  };

  until('page', function () { return window.qv && q('#qv-list'); }).then(function () {
    var run = FLOWS[flow.name];
    if (!run) throw new Error('no flow ' + flow.name);
    return run();
  }).then(function () { report('flow done ' + flow.name); }, function (e) { report('flow failed ' + flow.name + ': ' + e.message); });
})();
