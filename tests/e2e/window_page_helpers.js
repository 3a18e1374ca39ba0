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
