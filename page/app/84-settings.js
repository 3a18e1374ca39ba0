// The settings screen: its sections, the settings file shown in the controls, the autosave, the
// desktop integrations, and clearing the recent list and the remembered passwords.

var SETTINGS_SECTIONS = ['appearance', 'compress', 'encoding', 'security', 'integration', 'about'];
var SETTINGS_AUTOSAVE_MS = 600;
var SAVED_CHIP_MS = 1600;
// Values a field falls back to when it does not read as a number; the same as the native defaults.
var SETTING_NUMBERS = [
  ['level', 'qv-set-level', 6],
  ['max_entry_gb', 'qv-set-max-entry', 8],
  ['max_total_gb', 'qv-set-max-total', 64],
  ['max_ratio', 'qv-set-max-ratio', 10000]
];

var settingsTimer = null;
var settingsDirty = false;
// Bumped by every edit, so a save that was already running does not clear a newer change.
var settingsEdits = 0;
var savedChipTimer = null;

function showSettingsSection(name) {
  var want = SETTINGS_SECTIONS.indexOf(name) >= 0 ? name : 'appearance';
  document.querySelectorAll('#qv-set-nav button[data-section]').forEach(function (b) {
    var on = b.dataset.section === want;
    b.classList.toggle('on', on);
    if (on) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  });
  document.querySelectorAll('#qv-settings-content .qv-set-section').forEach(function (s) {
    s.hidden = s.dataset.section !== want;
  });
  $('qv-settings-content').scrollTop = 0;
}

// A value the select does not offer leaves it without a choice.
function chooseOption(select, value) {
  select.value = String(value);
  if (select.value !== String(value)) select.selectedIndex = -1;
}

function showLevel() { $('qv-set-level-num').textContent = $('qv-set-level').value; }

function fillSettings(reply) {
  CFG = reply && typeof reply === 'object' ? Object.assign({}, reply) : {};
  chooseOption($('qv-set-format'), CFG.format || 'zip');
  chooseOption($('qv-set-encoding'), CFG.default_encoding || 'auto');
  $('qv-set-level').value = CFG.level !== undefined && CFG.level !== null ? CFG.level : 6;
  showLevel();
  SETTING_NUMBERS.slice(1).forEach(function (row) {
    var v = CFG[row[0]];
    $(row[1]).value = v !== undefined && v !== null ? v : row[2];
  });
  $('qv-set-auto-check').checked = CFG.auto_check !== false;
  stopSettingsTimer();
  settingsDirty = false;
  return CFG;
}

// Entering the view reads the file again; a change not yet written is written first.
function loadSettings() {
  return flushSettings().then(function () { return ipc('settings_get'); }).then(fillSettings);
}

function stopSettingsTimer() {
  if (settingsTimer) clearTimeout(settingsTimer);
  settingsTimer = null;
}

function armSettingsAutosave() {
  settingsDirty = true;
  settingsEdits++;
  stopSettingsTimer();
  settingsTimer = setTimeout(function () {
    settingsTimer = null;
    saveSettings(true);
  }, SETTINGS_AUTOSAVE_MS);
}

function wholeNumber(text, fallback) {
  var n = Math.round(Number(String(text).trim()));
  return isFinite(n) && n !== 0 ? n : fallback;
}

function settingsFromScreen() {
  var base = CFG || {};
  var cfg = {
    format: $('qv-set-format').selectedIndex < 0 ? '' : $('qv-set-format').value,
    default_encoding: $('qv-set-encoding').selectedIndex < 0 ? '' : $('qv-set-encoding').value,
    auto_check: $('qv-set-auto-check').checked,
    // Not edited here, carried over as read.
    threads: base.threads !== undefined && base.threads !== null ? base.threads : 0,
    solid: base.solid !== undefined && base.solid !== null ? base.solid : false,
    encrypt_header: base.encrypt_header !== undefined && base.encrypt_header !== null ? base.encrypt_header : false,
    volume_mb: base.volume_mb !== undefined && base.volume_mb !== null ? base.volume_mb : 0
  };
  SETTING_NUMBERS.forEach(function (row) { cfg[row[0]] = wholeNumber($(row[1]).value, row[2]); });
  return cfg;
}

function showSavedChip(quiet) {
  $('qv-set-saved-text').textContent = quiet ? '已自动保存' : '已保存';
  $('qv-set-saved').hidden = false;
  if (savedChipTimer) clearTimeout(savedChipTimer);
  savedChipTimer = setTimeout(function () { savedChipTimer = null; $('qv-set-saved').hidden = true; }, SAVED_CHIP_MS);
}

function saveSettings(quiet) {
  stopSettingsTimer();
  var cfg = settingsFromScreen();
  var edits = settingsEdits;
  return ipc('settings_save', { cfg: cfg }).then(function () {
    CFG = cfg;
    applyTheme($('qv-set-theme').value);
    if (edits === settingsEdits) settingsDirty = false;
    showSavedChip(quiet);
    if (!quiet) toast('设置已保存', 'ok');
    return true;
  }, function (e) {
    // The change stays pending: the next edit or the close sequence saves again.
    toast(errMessage(e), 'err');
    return false;
  });
}

// Saves a pending change now (the close sequence, leaving and re-entering the view).
function flushSettings() {
  if (!settingsDirty) return Promise.resolve(true);
  return saveSettings(true);
}

// ---- integrations ---------------------------------------------------------------------------

function setStateChip(id, state) {
  var chip = $(id);
  chip.classList.toggle('ok', state === true);
  chip.classList.toggle('bad', state === false);
  chip.textContent = state === true ? '已注册' : state === false ? '未注册' : '检测中…';
}

function refreshShellState() {
  return ipc('shell_integrated').then(function (r) {
    setStateChip('qv-set-shell-state', !!(r && r.integrated));
  }, function () { setStateChip('qv-set-shell-state', null); });
}

function refreshAssocState() {
  return ipc('assoc_get').then(function (r) {
    setStateChip('qv-set-assoc-state', !!(r && r.installed));
  }, function () { setStateChip('qv-set-assoc-state', null); });
}

function refreshIntegrationStates() {
  refreshShellState();
  refreshAssocState();
}

function integrationAction(cmd, payload, done, refresh) {
  return ipc(cmd, payload).then(function () { toast(done, 'ok'); }, toastErr).then(refresh);
}

// The menus come from a script shipped beside the program, which runs to its end before the
// answer: no script, or a state that did not change, is a failure and is said as one.
function shellMenuAction(install) {
  return ipc(install ? 'shell_install' : 'shell_uninstall', {}).then(function (r) {
    if (!r || !r.ran) toast(install ? '找不到右键菜单的安装脚本，未能注册' : '找不到右键菜单的卸载脚本，未能移除', 'err');
    else if (!!r.integrated !== install) toast(install ? '右键菜单注册失败' : '右键菜单移除失败', 'err');
    else toast(install ? '已注册右键菜单' : '已移除右键菜单', 'ok');
  }, toastErr).then(refreshShellState);
}

function clearRememberedPasswords() {
  return confirmDialog({
    title: '清除已记住的密码',
    body: '将删除本机保存的全部压缩包密码，之后打开这些压缩包需要重新输入。',
    confirm: '全部清除'
  }).then(function (answer) {
    if (answer !== 'ok') return false;
    return ipc('pw_clear', {}).then(function () { toast('已清除全部记住的密码', 'ok'); return true; },
      function (e) { toastErr(e); return false; });
  });
}

function openUpdateFromSettings() {
  if (typeof openUpdateDialog === 'function') return openUpdateDialog();
  return checkUpdate();
}

function bindSettings() {
  document.querySelectorAll('#qv-set-nav button[data-section]').forEach(function (b) {
    b.addEventListener('click', function () { showSettingsSection(b.dataset.section); });
  });
  showSettingsSection('appearance');
  var content = $('qv-settings-content');
  var onEdit = function (ev) {
    var t = ev.target;
    if (!t || (t.tagName !== 'INPUT' && t.tagName !== 'SELECT')) return;
    if (t.id === 'qv-set-level') showLevel();
    if (t.id === 'qv-set-theme' && ev.type === 'change') previewTheme(t.value);
    armSettingsAutosave();
  };
  content.addEventListener('input', onEdit);
  content.addEventListener('change', onEdit);
  $('qv-set-shell-add').addEventListener('click', function () { shellMenuAction(true); });
  $('qv-set-shell-remove').addEventListener('click', function () { shellMenuAction(false); });
  $('qv-set-assoc-add').addEventListener('click', function () {
    integrationAction('assoc_toggle', { install: true }, '已注册文件关联，可在「打开方式」中选择 Quarvel', refreshAssocState);
  });
  $('qv-set-assoc-remove').addEventListener('click', function () {
    integrationAction('assoc_toggle', { install: false }, '已移除文件关联', refreshAssocState);
  });
  $('qv-set-recent-clear').addEventListener('click', clearRecent);
  $('qv-set-pw-clear').addEventListener('click', clearRememberedPasswords);
  $('qv-set-update').addEventListener('click', openUpdateFromSettings);
}
