// Start-up: bind the controls, ask for the first state, hand over start arguments.

// ---- start-up -------------------------------------------------------------------------------

function bindControls() {
  bindTitleBar();
  bindDialogs();
  bindMenuBar();
  bindBrowseList();
  bindCommandBar();
  bindDocDialogs();
  bindHome();
  bindExtract();
  bindSave();
  bindSplit();
  bindPreviewPane();
  bindTools();
  bindSettings();
  document.addEventListener('keydown', noteKeyPress, true);
  document.addEventListener('keyup', noteKeyRelease, true);
  window.addEventListener('blur', keysMayGoUpElsewhere);
  document.addEventListener('keydown', onPageKey);
  document.addEventListener('keyup', onPageKeyUp);
  document.addEventListener('mousedown', function () { altAlone = false; }, true);
  $('qv-btn-home').addEventListener('click', goHome);
  $('qv-btn-theme').addEventListener('click', toggleTheme);
  $('qv-btn-settings').addEventListener('click', function () { showView('settings'); });
  if (darkQuery) {
    // The choice on screen may be newer than the stored one (the autosave has not run yet): a
    // change of the system theme must not undo it.
    var onSystemTheme = function () {
      if ($('qv-set-theme').value === 'system') previewTheme('system');
      else refreshThemeButton();
    };
    if (darkQuery.addEventListener) darkQuery.addEventListener('change', onSystemTheme);
    else if (darkQuery.addListener) darkQuery.addListener(onSystemTheme);
  }
}

function startArguments() {
  var args;
  var params;
  try {
    params = new URLSearchParams(window.location.search);
    var raw = params.get('argv');
    if (raw === null) return;
    args = JSON.parse(raw);
  } catch (e) {
    return;
  }
  if (!Array.isArray(args) || !args.length) return;
  if (params.get('action') === 'extract') {
    openPath(String(args[0])).then(function (opened) { if (opened) doExtract([]); });
  } else {
    dropped(args.map(String));
  }
}

function start() {
  listenToHost();
  bindControls();
  $('qv-set-theme').value = storedTheme();
  refreshThemeButton();
  showView('home');
  restorePane();
  loadRecent();
  refreshIntegrationStates();
  ipc('settings_get').then(fillSettings, function () {});
  loadUpdateState();
  startArguments();
  ipc('ui_ready').catch(function () {});
}

window.qv = {
  ipc: ipc,
  _event: route,
  _dropped: dropped,
  booted: booted,
  requestClose: requestClose,
  _winState: winState,
  _keysDown: keysDownNow
};

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
