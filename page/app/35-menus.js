// Pop-up menus, the menu bar and the page-wide keys.

// Open menus, the root first; each {el, items, parentItem}.
var menuStack = [];
var menuOwner = null;
var MENUBAR = ['file', 'edit', 'view', 'archive', 'help'];

function closeMenus(focusOwner) {
  var owner = menuOwner;
  menuStack.forEach(function (m) { m.el.remove(); });
  menuStack = [];
  menuOwner = null;
  document.removeEventListener('mousedown', onOutsidePress, true);
  document.querySelectorAll('.qv-menu.open').forEach(function (b) { b.classList.remove('open'); });
  if (focusOwner && owner && isShown(owner)) owner.focus();
}

function onOutsidePress(ev) {
  var inside = menuStack.some(function (m) { return m.el.contains(ev.target); });
  if (!inside && !(menuOwner && menuOwner.contains(ev.target))) closeMenus(false);
}

function menuItemsOf(menuEl) {
  return Array.prototype.filter.call(menuEl.querySelectorAll('.qv-mi'), function (el) {
    return !el.classList.contains('disabled');
  });
}

function buildMenu(items, depth) {
  var menu = document.createElement('div');
  menu.className = 'qv-ctx';
  menu.setAttribute('role', 'menu');
  items.forEach(function (it) {
    if (it === '-') {
      var sep = document.createElement('div');
      sep.className = 'qv-ctx-sep';
      sep.setAttribute('role', 'separator');
      menu.appendChild(sep);
      return;
    }
    if (it.caption) {
      var cap = document.createElement('div');
      cap.className = 'qv-ctx-cap';
      cap.textContent = it.caption;
      menu.appendChild(cap);
      return;
    }
    var row = document.createElement('div');
    row.className = 'qv-mi' + (it.disabled ? ' disabled' : '');
    row.setAttribute('role', 'menuitem');
    row.tabIndex = -1;
    if (it.disabled) row.setAttribute('aria-disabled', 'true');
    var slot = document.createElement('span');
    slot.className = 'qv-mi-icon';
    if (it.icon) slot.appendChild(icon(it.icon));
    var label = document.createElement('span');
    label.className = 'qv-mi-label';
    // A label quoting a name is a message: the name isolated.
    if (Array.isArray(it.label)) showIn(label, it.label);
    else label.textContent = it.label;
    row.append(slot, label);
    if (it.check) {
      var tick = document.createElement('span');
      tick.className = 'qv-mi-check';
      tick.appendChild(icon('check'));
      row.appendChild(tick);
    }
    if (it.tail || it.sub) {
      var tail = document.createElement('span');
      tail.className = 'qv-mi-tail';
      if (it.sub) tail.appendChild(icon('chevron-right'));
      else tail.textContent = it.tail;
      row.appendChild(tail);
    }
    if (it.sub) row.setAttribute('aria-haspopup', 'menu');
    row.addEventListener('click', function (ev) {
      ev.stopPropagation();
      if (it.disabled) return;
      if (it.sub) { openSubmenu(row, it.sub, depth); return; }
      closeMenus(false);
      if (it.action) it.action();
    });
    row.addEventListener('mouseenter', function () {
      if (it.disabled) return;
      if (it.sub) openSubmenu(row, it.sub, depth);
      else closeDeeper(depth);
      row.focus();
    });
    menu.appendChild(row);
  });
  return menu;
}

function closeDeeper(depth) {
  while (menuStack.length > depth + 1) menuStack.pop().el.remove();
}

function placeMenu(menu, x, y) {
  var w = menu.offsetWidth;
  var h = menu.offsetHeight;
  menu.style.left = Math.max(4, Math.min(x, window.innerWidth - w - 8)) + 'px';
  menu.style.top = Math.max(4, Math.min(y, window.innerHeight - h - 8)) + 'px';
}

function showCtxMenu(x, y, items, owner) {
  closeMenus(false);
  var menu = buildMenu(items, 0);
  $('qv-root').appendChild(menu);
  placeMenu(menu, x, y);
  menuStack.push({ el: menu, items: items, parentItem: null });
  menuOwner = owner || null;
  if (owner) owner.classList.add('open');
  requestAnimationFrame(function () {
    var first = menuItemsOf(menu)[0];
    if (first) first.focus();
    else menu.focus();
  });
  setTimeout(function () {
    if (menuStack.length) document.addEventListener('mousedown', onOutsidePress, true);
  }, 0);
}

function openSubmenu(row, items, depth) {
  if (menuStack[depth + 1] && menuStack[depth + 1].parentItem === row) return menuStack[depth + 1];
  closeDeeper(depth);
  var menu = buildMenu(items, depth + 1);
  $('qv-root').appendChild(menu);
  var r = row.getBoundingClientRect();
  var w = menu.offsetWidth;
  var h = menu.offsetHeight;
  var left = r.right - 4;
  if (left + w > window.innerWidth - 8) left = Math.max(4, r.left - w + 4);
  menu.style.left = left + 'px';
  menu.style.top = Math.max(4, Math.min(r.top - 5, window.innerHeight - h - 8)) + 'px';
  var entry = { el: menu, items: items, parentItem: row };
  menuStack.push(entry);
  return entry;
}

// ---- menu bar -------------------------------------------------------------------------------

function menuBarButtons() { return Array.prototype.slice.call(document.querySelectorAll('#qv-menubar .qv-menu')); }

function openBarMenu(btn) {
  var items = MENU_BUILDERS[btn.dataset.menu]();
  var r = btn.getBoundingClientRect();
  focusBarButton(btn);
  showCtxMenu(r.left, r.bottom + 2, items, btn);
}

function focusBarButton(btn) {
  menuBarButtons().forEach(function (b) { b.tabIndex = b === btn ? 0 : -1; });
  btn.focus();
}

function neighbourBarButton(btn, step) {
  var all = menuBarButtons();
  var at = all.indexOf(btn);
  return all[(at + step + all.length) % all.length];
}

function bindMenuBar() {
  menuBarButtons().forEach(function (btn, k) {
    btn.tabIndex = k === 0 ? 0 : -1;
    btn.setAttribute('aria-haspopup', 'menu');
    btn.addEventListener('mousedown', function (ev) { ev.preventDefault(); });
    btn.addEventListener('click', function () {
      if (menuOwner === btn) closeMenus(false);
      else openBarMenu(btn);
    });
    btn.addEventListener('keydown', function (ev) {
      if (menuStack.length) return;
      if (ev.key === 'ArrowRight' || ev.key === 'ArrowLeft') {
        ev.preventDefault();
        focusBarButton(neighbourBarButton(btn, ev.key === 'ArrowRight' ? 1 : -1));
      } else if (ev.key === 'ArrowDown') {
        ev.preventDefault();
        openBarMenu(btn);
      }
    });
  });
  window.addEventListener('blur', function () { closeMenus(false); endRowDrag(); });
  document.addEventListener('contextmenu', function (ev) {
    var t = ev.target;
    if (t.closest && t.closest('input, textarea, .qv-ctx, .qv-row, #qv-list')) return;
    ev.preventDefault();
  });
}

// Keys while a menu is open. Returns true when the key was taken.
function menuKey(ev) {
  if (!menuStack.length) return false;
  var top = menuStack[menuStack.length - 1];
  var items = menuItemsOf(top.el);
  var at = items.indexOf(document.activeElement);
  var move = function (k) { if (items.length) items[(k + items.length) % items.length].focus(); };
  var k = ev.key;
  if (k === 'Escape') {
    if (menuStack.length > 1) {
      var parent = menuStack.pop();
      parent.el.remove();
      parent.parentItem.focus();
    } else {
      closeMenus(true);
    }
  } else if (k === 'Tab') {
    closeMenus(false);
  } else if (k === 'ArrowDown') {
    move(at + 1);
  } else if (k === 'ArrowUp') {
    move(at < 0 ? -1 : at - 1);
  } else if (k === 'Home') {
    move(0);
  } else if (k === 'End') {
    move(-1);
  } else if (k === 'ArrowRight' && at >= 0 && items[at].getAttribute('aria-haspopup')) {
    items[at].click();
    var sub = menuStack[menuStack.length - 1];
    var first = menuItemsOf(sub.el)[0];
    if (first) first.focus();
  } else if ((k === 'ArrowRight' || k === 'ArrowLeft') && menuStack.length === 1 && menuOwner &&
             menuOwner.classList.contains('qv-menu')) {
    openBarMenu(neighbourBarButton(menuOwner, k === 'ArrowRight' ? 1 : -1));
  } else if (k === 'ArrowLeft' && menuStack.length > 1) {
    var sub2 = menuStack.pop();
    sub2.el.remove();
    sub2.parentItem.focus();
  } else if (k === 'Enter' || k === ' ') {
    if (at >= 0) items[at].click();
  } else {
    return false;
  }
  ev.preventDefault();
  return true;
}

// ---- page-wide keys -------------------------------------------------------------------------

// A key an input method takes while it composes (the Enter that picks a candidate among them):
// it only ends or changes the composition, in every field.
function composingKey(ev) { return !!ev.isComposing || ev.keyCode === 229; }

// The key press a dialog took, until the next press: it may close the dialog before it reaches
// the page-wide keys; neither it nor its repeats may act on what lies behind the dialog.
var dialogPress = null;

function inDialogLayer(el) { return !!el && !!el.closest && !!el.closest('#qv-modal-layer'); }

// ---- held keys ------------------------------------------------------------------------------

// A held key repeats, and each repeat does what a press does wherever the focus is by then: it
// opens the row again, flips the theme again, reaches the list after the field it closed. So a
// press acts once: the repeats of a key reach nothing of the page, nor the browser's own
// activation of a focused button (a click on every Enter keydown), unless the key
// - moves the focus row, the caret or the page (arrows, Page Up/Down, Home/End), or
// - edits the text of the field the press went to (characters, Backspace, Delete, a new line in
//   a text area), or
// - is a modifier, which alone does nothing.
// Whether a press is fresh is the page's own record, not the event's `repeat`: WebKitGTK calls
// every press of the key pressed last a repeat until it sees that key's release, and a release
// in another window never comes here. A key is down from its press to its release. While the
// focus is away a key may be let go elsewhere, or held on: when the focus comes back the host
// says which keys are down (`qv._keysDown`), and the record takes its word. A press of a key the
// record holds that comes after the focus and before that word is held until it comes: dropped
// when the key was down all along, else replayed as a press of its own. While the host has not
// said so once (it cannot ask its display, or there is no host), the record goes with the
// focus, and the first press after the focus returns is fresh.
var keysDown = new Map();
var pressIsFresh = false;
var hostTellsKeys = false;
var awaitingKeys = false;
var heldPress = null;
var REPEATING_KEYS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown',
  'Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'CapsLock']);

function keyId(ev) { return ev.code || ev.key; }

function takesText(el) {
  if (!el || !el.tagName) return false;
  if (el.tagName === 'TEXTAREA' || el.isContentEditable) return true;
  return el.tagName === 'INPUT' && !/^(button|submit|reset|checkbox|radio|range|color|file|image)$/i.test(el.type);
}

function editsText(ev) {
  var t = ev.target;
  if (!takesText(t)) return false;
  if (composingKey(ev) || ev.key === 'Backspace' || ev.key === 'Delete') return true;
  if (ev.ctrlKey || ev.metaKey || ev.altKey) return false;
  if (ev.key === 'Enter') return t.tagName === 'TEXTAREA' || t.isContentEditable;
  return Array.from(ev.key).length === 1;
}

function dropKey(ev) {
  ev.preventDefault();
  ev.stopImmediatePropagation();
}

// Runs before anything else of the page sees the key.
function noteKeyPress(ev) {
  var id = keyId(ev);
  var press = keysDown.get(id);
  if (press && awaitingKeys && document.hasFocus()) {
    if (!heldPress) heldPress = pressToReplay(ev, id);
    pressIsFresh = false;
    dropKey(ev);
    return;
  }
  pressIsFresh = !press;
  if (!press) {
    keysDown.set(id, { on: ev.target, dropping: false });
    dialogPress = topModal() || inDialogLayer(ev.target) ? { key: ev.key, code: ev.code } : null;
    return;
  }
  if (REPEATING_KEYS.has(ev.key)) return;
  // Typing goes on only in the field it began in: a repeat elsewhere (the press closed the field)
  // would type into, or act on, what the focus moved to.
  if (!press.dropping && press.on === ev.target && editsText(ev)) return;
  press.dropping = true;
  dropKey(ev);
}

function noteKeyRelease(ev) { keysDown.delete(keyId(ev)); }

function keysMayGoUpElsewhere(ev) {
  if (ev.target !== window) return;
  // Alt let go after the focus went elsewhere and came back was not pressed alone here.
  altAlone = false;
  if (hostTellsKeys) awaitingKeys = true;
  else keysDown.clear();
}

// The host's word, when the focus comes back: the names (`code`) of the keys down then, or null
// when it cannot tell. A key down that the page did not see go down was pressed elsewhere: its
// repeats here are not presses either.
function keysDownNow(names) {
  var held = heldPress;
  heldPress = null;
  awaitingKeys = false;
  hostTellsKeys = Array.isArray(names);
  if (!hostTellsKeys) {
    keysDown.clear();
    return;
  }
  var down = new Set(names);
  keysDown.forEach(function (press, id) { if (!down.has(id)) keysDown.delete(id); });
  down.forEach(function (id) { if (!keysDown.has(id)) keysDown.set(id, { on: null, dropping: true }); });
  if (held && !down.has(held.id)) replayPress(held);
}

function pressToReplay(ev, id) {
  return { id: id, target: ev.target, init: { key: ev.key, code: ev.code, location: ev.location, ctrlKey: ev.ctrlKey,
    shiftKey: ev.shiftKey, altKey: ev.altKey, metaKey: ev.metaKey, bubbles: true, cancelable: true, composed: true } };
}

// A held press that was new after all goes where it was aimed; what the browser does itself with
// a real press is done too: a focused button takes its Enter or Space, a field its character.
function replayPress(held) {
  var target = held.target && held.target.isConnected ? held.target : document.activeElement || document.body;
  var ev = new KeyboardEvent('keydown', held.init);
  if (!target.dispatchEvent(ev)) return;
  var init = held.init;
  if (init.ctrlKey || init.altKey || init.metaKey) return;
  if ((init.key === 'Enter' || init.key === ' ') && pressesItself(target)) target.click();
  else if (takesText(target) && Array.from(init.key).length === 1) document.execCommand('insertText', false, init.key);
}

function pressOfDialog(ev) { return !!dialogPress && dialogPress.key === ev.key && dialogPress.code === ev.code; }

function inField(el) {
  if (!el) return false;
  var tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || !!el.isContentEditable;
}

// A focused button, link, summary or menu-bar button takes its own Enter and Space.
function pressesItself(el) {
  if (!el || !el.tagName) return false;
  var tag = el.tagName;
  if (tag === 'BUTTON' || tag === 'SUMMARY' || (tag === 'A' && el.hasAttribute('href'))) return true;
  var role = el.getAttribute('role');
  return role === 'button' || role === 'menuitem' || role === 'columnheader';
}

// The list's keys need the focus in the list (not on a column header), or nowhere in particular.
function listHasKeys() {
  var el = document.activeElement;
  if (!el || el === document.body || el === document.documentElement) return true;
  return listEl().contains(el) && !el.closest('#qv-colhead');
}

// F10, or Alt pressed and released alone, moves the focus to the menu bar and back.
var altAlone = false;

function toggleMenuBarFocus() {
  var bar = $('qv-menubar');
  if (bar.contains(document.activeElement)) {
    if (S.view === 'browse') listEl().focus(); else document.activeElement.blur();
    return;
  }
  focusBarButton(menuBarButtons()[0]);
}

function onPageKeyUp(ev) {
  var alone = altAlone && ev.key === 'Alt';
  altAlone = false;
  if (!alone || menuStack.length || topModal()) return;
  ev.preventDefault();
  toggleMenuBarFocus();
}

function onPageKey(ev) {
  altAlone = ev.key === 'Alt' && !ev.ctrlKey && !ev.shiftKey && !ev.metaKey && pressIsFresh;
  if (composingKey(ev) || ev.defaultPrevented) return;
  if (menuKey(ev)) return;
  if (ev.key === 'Tab' && topModal()) { trapTab(ev); return; }
  if (ev.key === 'F1') { ev.preventDefault(); if (topModal() !== 'qv-dlg-keys') openShortcuts(); return; }
  if (ev.key === 'Escape') {
    if (topModal()) { ev.preventDefault(); closeTopModal(); return; }
    if (S.view === 'browse' && !pressOfDialog(ev) && !inField(document.activeElement)) { escapeInBrowse(); return; }
    return;
  }
  if (topModal() || pressOfDialog(ev) || inField(document.activeElement)) return;
  var ctrl = ev.ctrlKey || ev.metaKey;
  var key = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
  if ((key === 'Enter' || key === ' ') && !ctrl && !ev.altKey && pressesItself(document.activeElement)) return;
  if (key === 'F10' && !ctrl && !ev.altKey && !ev.shiftKey) { ev.preventDefault(); toggleMenuBarFocus(); return; }
  var browsing = S.view === 'browse';
  var run = null;
  if (ctrl && !ev.altKey) {
    if (key === 'o' && !ev.shiftKey) run = openWithDialog;
    else if (key === 'n' && ev.shiftKey) run = browsing ? docMkdir : null;
    else if (key === 'n') run = newVirtualDoc;
    else if (key === 's' && !ev.shiftKey) run = browsing ? saveDoc : null;
    else if (key === 'h') run = goHome;
    else if (key === 'w') run = closeArchive;
    else if (key === 'e') run = browsing && S.doc && S.doc.kind === 'physical' ? quickExtractSmart : null;
    else if (key === ',') run = function () { showView('settings'); };
    else if (key === 'f') run = browsing ? focusSearch : null;
  } else if ((ev.altKey && key === 'p' && !ctrl) || (key === ' ' && !ctrl && !ev.altKey && !ev.shiftKey)) {
    run = browsing ? togglePreview : null;
  }
  if (run) {
    ev.preventDefault();
    run();
    return;
  }
  if (browsing && S.doc && listHasKeys()) browseKey(ev);
}
