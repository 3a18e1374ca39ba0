// What the page scripts of the window tests share: they stand in for a user at the page
// and report to the test through the bridge log ("qvtest ..."). Written ahead of each script into
// the file that QV_TEST_PAGE_SCRIPT names.
window.qvTest = (function () {
  'use strict';
  var q = function (s) { return document.querySelector(s); };
  var rows = function () { return Array.prototype.slice.call(document.querySelectorAll('#qv-list-body .qv-row')); };
  var rowNamed = function (name) { return rows().find(function (r) { return r.querySelector('.qv-name').textContent === name; }); };
  return {
    q: q,
    rows: rows,
    rowNamed: rowNamed,
    report: function (text) { window.chrome.webview.postMessage('qvtest ' + text); },
    shown: function (sel) { var el = q(sel); return !!el && !el.closest('[hidden]') && el.getClientRects().length > 0; },
    focusedOn: function (sel) { return document.activeElement === q(sel); },
    // A plain click on the row, the list focused.
    select: function (name) {
      var row = rowNamed(name);
      row.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
      row.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0 }));
      row.click();
      q('#qv-list').focus();
    },
    // A row that failed may leave a dialog open: the next one starts without it.
    closeDialogs: function () {
      Array.prototype.forEach.call(document.querySelectorAll('#qv-modal-layer .qv-dialog:not([hidden]) button'), function (b) {
        if (/^(取消|关闭|好)$/.test(b.textContent.trim()) && b.getClientRects().length) b.click();
      });
    },
    // Reports 'state ' + what `describe` answers whenever that changes (polled; a throw is
    // reported as an error), and 'at NAME x,y' for the centre of each element `points` gives (a
    // name to a function answering the element or null) whenever it moves: the window test waits
    // for the state it wants (wait_for_state) and moves the pointer there (click_at).
    watch: function (describe, points) {
      var last = '';
      var lastAt = {};
      setInterval(function () {
        var s;
        try { s = describe(); } catch (e) { s = 'error ' + e.message; }
        if (s !== last) { last = s; window.chrome.webview.postMessage('qvtest state ' + s); }
        Object.keys(points || {}).forEach(function (name) {
          var el = null;
          try { el = points[name](); } catch (e) { el = null; }
          var r = el && el.getClientRects().length ? el.getBoundingClientRect() : null;
          var at = r ? Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2) : 'none';
          if (at !== lastAt[name]) { lastAt[name] = at; window.chrome.webview.postMessage('qvtest at ' + name + ' ' + at); }
        });
      }, 50);
    },
    // Runs `then` once `cond` holds (polled; a throw counts as false).
    until: function (cond, then) {
      (function poll() {
        var ok = false;
        try { ok = cond(); } catch (e) { ok = false; }
        if (ok) then(); else setTimeout(poll, 50);
      })();
    }
  };
})();
