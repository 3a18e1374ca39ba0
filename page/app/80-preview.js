// The preview pane at the right of the list: what the selection shows, the text, image and card
// renderers, find, zoom, wheel stepping, the splitter and the in-place text edit of an entry.

var PREVIEW_DELAY_MS = 140;
var PANE_MIN_W = 240;
var PANE_DEFAULT_W = 380;
var FIND_MARK_LIMIT = 2000;
// The find box marks once typing pauses: a long text is not searched at every keystroke.
var FIND_DELAY_MS = 150;
// Where the browser can, matches are highlighted as ranges over the one text node, so the text
// is never rebuilt or laid out again; elsewhere they become <mark> elements.
var FIND_HIGHLIGHTS = typeof Highlight === 'function' && !!(window.CSS && CSS.highlights);
var ZOOM_MIN = 0.05;
var ZOOM_MAX = 16;

var PV = {
  open: false,
  index: -1,        // archive index shown, -1 none
  path: '',         // disk file shown, '' none
  pos: -1,          // list position of the row shown
  rowPath: '',
  reply: null,
  req: 0,           // only the newest request's answer is shown
  timer: null,
  editing: false,
  editTarget: null, // {path, name, index}: the archive and the entry an edit was started in
  img: null,
  stageWatch: null,
  scale: 1,
  fit: true,
  marks: [],
  findAt: -1,
  wheelAt: 0
};

// Raster images only, as Base64: anything else never reaches an image source.
var SAFE_IMAGE_URL = /^data:image\/(png|jpeg|gif|webp|bmp|x-icon|vnd\.microsoft\.icon);base64,[A-Za-z0-9+/]*={0,2}$/;

function safeImageUrl(url) { return typeof url === 'string' && SAFE_IMAGE_URL.test(url) ? url : null; }

function imageUrlOf(reply) {
  if (reply && typeof reply.dataUrl === 'string') return safeImageUrl(reply.dataUrl);
  if (reply && typeof reply.data === 'string') return safeImageUrl('data:image/' + (reply.mime || 'png') + ';base64,' + reply.data);
  return null;
}

// ---- opening, closing and the width ---------------------------------------------------------

function storedPaneWidth() {
  var w = 0;
  try { w = Number(localStorage.getItem('qv_pv_w')) || 0; } catch (e) { w = 0; }
  return w >= PANE_MIN_W ? Math.round(w) : PANE_DEFAULT_W;
}

function paneIsOpen() { return PV.open; }

function showPane(open) {
  PV.open = open;
  $('qv-pane').hidden = !open;
  $('qv-pv-split').hidden = !open;
  $('qv-cmd-preview').classList.toggle('on', open);
  $('qv-cmd-preview').setAttribute('aria-pressed', open ? 'true' : 'false');
  if (open) $('qv-pane').style.width = storedPaneWidth() + 'px';
}

function setPaneOpen(open, quiet) {
  try { localStorage.setItem('qv_pv_open', open ? '1' : '0'); } catch (e) { /* kept for this run only */ }
  showPane(!!open);
  if (!open) {
    clearTimeout(PV.timer);
    PV.req++;
    if (document.activeElement && $('qv-pane').contains(document.activeElement)) listEl().focus();
  } else if (!quiet) {
    refreshPreview();
  }
}

// At start: the stored state, without a refresh.
function restorePane() {
  var open = false;
  try { open = localStorage.getItem('qv_pv_open') === '1'; } catch (e) { open = false; }
  showPane(open);
  paneHint('选中一个文件即可在此预览');
}

// ---- following the selection ----------------------------------------------------------------

function refreshPreview() {
  if (!PV.open || PV.editing) return;
  clearTimeout(PV.timer);
  PV.timer = setTimeout(function () {
    PV.timer = null;
    previewSelection();
  }, PREVIEW_DELAY_MS);
}

function previewSelection() {
  if (!PV.open || PV.editing || S.view !== 'browse' || !S.doc) return;
  var n = S.selected.size;
  var sel = n === 1 ? selectedItems() : [];
  if (sel.length === 1 && sel[0].e && !sel[0].isDir) {
    var pos = Number(sel[0].key.slice(2));
    if (inlinePreviewable(sel[0].path)) doPreview(pos);
    else paneHint('不支持预览此格式，双击可用默认程序打开');
  } else if (sel.length === 1 && sel[0].isDir) {
    paneHint('文件夹无预览\n双击可展开或收起');
  } else {
    paneHint(n > 1 ? '已选 ' + n + ' 项' : '选中一个文件即可在此预览');
  }
}

function resetPaneHeader() {
  $('qv-pv-name').textContent = '预览';
  $('qv-pv-name').title = '';
  $('qv-pv-folder').textContent = '';
  $('qv-pv-open').disabled = true;
}

function clearPaneBody() {
  var body = $('qv-pv-body');
  body.textContent = '';
  body.className = 'qv-pv-body';
  if (PV.stageWatch) PV.stageWatch.disconnect();
  PV.stageWatch = null;
  PV.img = null;
  PV.scale = 1;
  PV.fit = true;
  PV.marks = [];
  PV.findAt = -1;
  clearFindHighlights();
  return body;
}

// A hint replaces whatever was shown; a late answer to an earlier request is dropped.
function paneHint(text, danger) {
  PV.req++;
  PV.index = -1;
  PV.path = '';
  PV.pos = -1;
  PV.reply = null;
  resetPaneHeader();
  var body = clearPaneBody();
  body.classList.add('qv-pv-center');
  var box = document.createElement('div');
  box.className = 'qv-pv-hint' + (danger ? ' danger' : '');
  box.appendChild(icon(danger ? 'circle-alert' : 'panel-right'));
  var p = document.createElement('p');
  // The page's own hints keep their line breaks; a failure's message has its names set apart.
  if (Array.isArray(text)) showIn(p, text);
  else p.textContent = text;
  box.appendChild(p);
  body.appendChild(box);
}

function paneLoading() {
  var body = clearPaneBody();
  body.classList.add('qv-pv-center');
  var box = document.createElement('div');
  box.className = 'qv-pv-hint qv-pv-loading';
  var p = document.createElement('p');
  p.textContent = '正在读取预览…';
  box.appendChild(p);
  body.appendChild(box);
}

function previewFailure(e) { paneHint(joinMessage('预览失败：', errMessage(e)), true); }

// The encodings the pane offers for a text; '' lets the program detect it.
var TEXT_ENCODINGS = [['', '自动检测'], ['utf-8', 'UTF-8'], ['gbk', 'GBK / GB2312'], ['big5', 'Big5'],
  ['shift-jis', 'Shift-JIS'], ['euc-kr', 'EUC-KR']];
// The encoding the user chose for the entry shown: {index, value}.
var chosenTextEncoding = { index: -1, value: '' };

function encodingChosenFor(index) { return chosenTextEncoding.index === index ? chosenTextEncoding.value : ''; }

function doPreview(pos, password) {
  var e = S.entries[pos];
  if (!e || PV.editing) return Promise.resolve(false);
  if (e.src) return doPreviewFile(e.src, pos);
  if (!(e.i >= 0)) { paneHint('这个项目还没保存进压缩包'); return Promise.resolve(false); }
  if (!PV.open) setPaneOpen(true, true);
  clearTimeout(PV.timer);
  var req = ++PV.req;
  paneLoading();
  var encoding = encodingChosenFor(e.i);
  var attempt = function (pw) {
    var args = { index: e.i, password: pw || null };
    if (encoding) args.encoding = encoding;
    return ipc('preview', args);
  };
  return withPasswordRetry(attempt, { password: password }).then(function (r) {
    if (req !== PV.req) return false;
    renderPreview(r || {}, { index: e.i, pos: pos, name: e.name });
    setStatus(['预览 ', named(previewName(r, e.name))]);
    return true;
  }, function (err) {
    if (req !== PV.req) return false;
    if (err && err.code === 3) {
      paneHint('已取消预览（该条目需要密码）');
      setStatus('已取消预览');
    } else {
      previewFailure(err);
    }
    return false;
  });
}

function doPreviewFile(path, pos) {
  if (PV.editing) return Promise.resolve(false);
  if (!PV.open) setPaneOpen(true, true);
  clearTimeout(PV.timer);
  var req = ++PV.req;
  paneLoading();
  return ipc('preview_file', { path: path }).then(function (r) {
    if (req !== PV.req) return false;
    renderPreview(r || {}, { path: path, pos: pos === undefined ? -1 : pos, name: basename(path) });
    setStatus(['预览 ', named(previewName(r, basename(path)))]);
    return true;
  }, function (err) {
    if (req !== PV.req) return false;
    previewFailure(err);
    return false;
  });
}

function previewName(reply, fallback) {
  var meta = reply && reply.meta && typeof reply.meta === 'object' ? reply.meta : {};
  return typeof meta.name === 'string' && meta.name ? meta.name : fallback;
}

// ---- rendering ------------------------------------------------------------------------------

function renderPreview(reply, target) {
  PV.reply = reply;
  PV.index = target.index !== undefined ? target.index : -1;
  PV.path = target.path || '';
  PV.pos = target.pos;
  var entry = S.entries[target.pos];
  PV.rowPath = entry ? T.cleanPath(entry.name) : '';
  var full = previewName(reply, target.name).replace(/\/+$/, '');
  var cut = full.lastIndexOf('/');
  showIn($('qv-pv-name'), [named(full.slice(cut + 1))]);
  $('qv-pv-name').title = shownText([named(full)]);
  showIn($('qv-pv-folder'), cut >= 0 ? [named(full.slice(0, cut)), '/'] : '根/');
  $('qv-pv-open').disabled = reply.kind === 'dir';
  var body = clearPaneBody();
  if (reply.kind === 'text') renderText(body, reply);
  else if (reply.kind === 'image') renderImage(body, reply);
  else renderCard(body, reply);
}

function toolRow() {
  var row = document.createElement('div');
  row.className = 'qv-pv-tools';
  return row;
}

function smallButton(label, onClick, cls) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'qv-btn small' + (cls ? ' ' + cls : '');
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

function textNote(reply) {
  if (reply.truncated) return '内容已截断，仅可查看';
  if (reply.isolated === false) return '进程内读取（该格式使用系统解压器）';
  return '隔离子进程读取，不落盘';
}

// How many bytes the text is saved as, fewest and most. UTF-8 (which a CP437 text is saved in
// too) is exact; in a code page a character beyond ASCII takes two bytes, but GBK's four-byte
// sequences and its one-byte euro sign, Big5's pairs of characters from one code, and Shift-JIS's
// one-byte half-width katakana widen the range.
function savedByteRange(text, encoding) {
  var name = String(encoding || '');
  var page = /GBK|GB2312/.test(name) ? 'gbk' : /Big5/.test(name) ? 'big5' : /Shift/.test(name) ? 'sjis' : /EUC/.test(name) ? 'euckr' : '';
  if (!page) {
    var exact = new TextEncoder().encode(text).length;
    return [exact, exact];
  }
  var low = 0;
  var high = 0;
  for (var i = 0; i < text.length; i++) {
    var code = text.codePointAt(i);
    if (code > 0xffff) i++;
    if (code < 0x80) { low += 1; high += 1; continue; }
    if (page === 'gbk') { low += code === 0x20ac ? 1 : code > 0xffff ? 4 : 2; high += 4; }
    else if (page === 'big5') { low += 1; high += 2; }
    else if (page === 'sjis' && code >= 0xff61 && code <= 0xff9f) { low += 1; high += 1; }
    else { low += 2; high += 2; }
  }
  return [low, high];
}

// A lossy decode would rewrite bytes the user never touched, so such text is not editable: a
// text with replacement characters, or one whose saved bytes could not be the entry's (zero
// bytes at its end are dropped when it is read, and would be dropped again when it is saved).
function canEditPreview(reply) {
  var text = typeof reply.text === 'string' ? reply.text : '';
  if (reply.truncated || text.indexOf('\uFFFD') >= 0 || !(PV.index >= 0) || PV.path) return false;
  var entry = S.entries[PV.pos];
  var size = entry ? Number(entry.size) : NaN;
  var range = savedByteRange(text, reply.encoding);
  return size >= range[0] && size <= range[1] && S.view === 'browse' && isPhysical() && canEditArchive();
}

function renderText(body, reply) {
  var text = typeof reply.text === 'string' ? reply.text : '';
  body.classList.add('qv-pv-textmode');
  var tools = toolRow();
  var note = document.createElement('span');
  note.className = 'qv-pv-note';
  note.textContent = textNote(reply);
  var find = document.createElement('input');
  find.type = 'search';
  find.className = 'qv-input qv-pv-find';
  find.placeholder = '查找…';
  find.setAttribute('aria-label', '查找');
  find.spellcheck = false;
  var count = document.createElement('span');
  count.className = 'qv-pv-count';
  count.textContent = '0 处';
  var copy = smallButton('复制全文', function () { copyText(text, '全文'); });
  tools.append(note, find, count, copy);
  var pre = document.createElement('pre');
  pre.className = 'qv-pv-text';
  pre.textContent = text;
  var bar = document.createElement('div');
  bar.className = 'qv-pv-editbar';
  body.append(tools, pre, bar);
  if (reply.encoding) bar.appendChild(encodingChoice(reply));
  if (canEditPreview(reply)) {
    var edit = smallButton('编辑此条目', function () { startEdit(); }, 'qv-pv-edit');
    edit.prepend(icon('square-pen'));
    bar.appendChild(edit);
  }
  bar.hidden = !bar.childElementCount;
  var findTimer = null;
  var markNow = function () {
    if (findTimer) { clearTimeout(findTimer); findTimer = null; }
    markMatches(pre, text, find.value, count);
  };
  find.addEventListener('input', function () {
    if (findTimer) clearTimeout(findTimer);
    findTimer = setTimeout(markNow, FIND_DELAY_MS);
  });
  find.addEventListener('keydown', function (ev) {
    if (composingKey(ev)) return;
    if (ev.key === 'Enter') {
      ev.preventDefault();
      if (findTimer) markNow();
      nextMatch();
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      find.value = '';
      markNow();
    }
  });
}

// The text's encoding as a choice: a text the detection read in the wrong code page is read
// again in the one the user picks (entries of the archive only; a file on disk keeps its label).
function encodingChoice(reply) {
  var shown = String(reply.encoding);
  if (!(PV.index >= 0) || PV.path) {
    var enc = document.createElement('span');
    enc.className = 'qv-pv-enc';
    enc.textContent = shown;
    return enc;
  }
  var select = document.createElement('select');
  select.className = 'qv-pv-enc qv-pv-enc-choice';
  select.setAttribute('aria-label', '文本编码');
  var chosen = encodingChosenFor(PV.index);
  TEXT_ENCODINGS.forEach(function (pair) {
    var option = document.createElement('option');
    option.value = pair[0];
    option.textContent = pair[0] ? pair[1] : pair[1] + '（' + shown + '）';
    select.appendChild(option);
  });
  select.value = chosen;
  var index = PV.index;
  var pos = PV.pos;
  select.addEventListener('change', function () {
    chosenTextEncoding = { index: index, value: select.value };
    doPreview(pos);
  });
  return select;
}

function escapeRegExp(s) { return s.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&'); }

function clearFindHighlights() {
  if (!FIND_HIGHLIGHTS) return;
  CSS.highlights.delete('qv-find');
  CSS.highlights.delete('qv-find-cur');
}

// Each match of the query in the text, up to the mark limit, and how many there are.
function findMatches(text, query) {
  var re = new RegExp(escapeRegExp(query), 'giu');
  var found = [];
  var total = 0;
  var m;
  while ((m = re.exec(text)) !== null) {
    if (!m[0].length) { re.lastIndex++; continue; }
    total++;
    if (found.length < FIND_MARK_LIMIT) found.push([m.index, m.index + m[0].length]);
  }
  return { spans: found, total: total };
}

// Text nodes and <mark> elements only, or ranges: the previewed text never becomes markup.
function markMatches(pre, text, query, count) {
  PV.marks = [];
  PV.findAt = -1;
  clearFindHighlights();
  if (FIND_HIGHLIGHTS) {
    var node = pre.firstChild;
    if (!node || node.nodeType !== 3 || pre.childNodes.length !== 1) { pre.textContent = text; node = pre.firstChild; }
    var result = query && node ? findMatches(text, query) : { spans: [], total: 0 };
    if (result.spans.length) {
      var all = new Highlight();
      result.spans.forEach(function (span) {
        var range = document.createRange();
        range.setStart(node, span[0]);
        range.setEnd(node, span[1]);
        all.add(range);
        PV.marks.push(range);
      });
      CSS.highlights.set('qv-find', all);
    }
    count.textContent = result.total + ' 处';
    return;
  }
  pre.textContent = '';
  var found = query ? findMatches(text, query) : { spans: [], total: 0 };
  var at = 0;
  found.spans.forEach(function (span) {
    if (span[0] > at) pre.appendChild(document.createTextNode(text.slice(at, span[0])));
    var mark = document.createElement('mark');
    mark.textContent = text.slice(span[0], span[1]);
    pre.appendChild(mark);
    PV.marks.push(mark);
    at = span[1];
  });
  if (at < text.length) pre.appendChild(document.createTextNode(text.slice(at)));
  count.textContent = found.total + ' 处';
}

function nextMatch() {
  if (!PV.marks.length) return;
  PV.findAt = (PV.findAt + 1) % PV.marks.length;
  var mark = PV.marks[PV.findAt];
  if (FIND_HIGHLIGHTS) {
    CSS.highlights.set('qv-find-cur', new Highlight(mark));
    var pre = mark.startContainer.parentNode;
    var at = mark.getBoundingClientRect();
    var box = pre.getBoundingClientRect();
    pre.scrollTop += at.top - box.top - pre.clientHeight / 2;
    if (at.left < box.left || at.right > box.right) pre.scrollLeft += at.left - box.left - 16;
    return;
  }
  PV.marks.forEach(function (m) { m.classList.remove('cur'); });
  mark.classList.add('cur');
  mark.scrollIntoView({ block: 'center', inline: 'nearest' });
}

// ---- images ---------------------------------------------------------------------------------

function renderImage(body, reply) {
  var url = imageUrlOf(reply);
  if (!url) { paneHint('预览失败：不支持的图片数据', true); return; }
  body.classList.add('qv-pv-imagemode');
  var tools = toolRow();
  var out = smallButton('缩小', function () { zoomBy(0.8); }, 'qv-zoom-out');
  var inn = smallButton('放大', function () { zoomBy(1.25); }, 'qv-zoom-in');
  var fit = smallButton('适应窗口', function () { PV.fit = true; drawImage(); }, 'qv-zoom-fit');
  var size = document.createElement('span');
  size.className = 'qv-pv-note qv-pv-imgsize';
  tools.append(out, inn, fit, size);
  var stage = document.createElement('div');
  stage.className = 'qv-pv-stage';
  var img = document.createElement('img');
  img.alt = '';
  img.draggable = false;
  img.addEventListener('load', function () {
    size.textContent = img.naturalWidth + ' × ' + img.naturalHeight;
    drawImage();
  });
  img.addEventListener('error', function () { if (PV.img === img) paneHint('预览失败：不支持的图片数据', true); });
  stage.appendChild(img);
  body.append(tools, stage);
  PV.img = img;
  PV.fit = true;
  // The fit follows the pane: the splitter, the window and the pane's own layout.
  if (typeof ResizeObserver === 'function') {
    PV.stageWatch = new ResizeObserver(function () { if (PV.img === img) drawImage(); });
    PV.stageWatch.observe(stage);
  }
  img.src = url;
}

function fitScale() {
  var img = PV.img;
  var stage = img && img.parentElement;
  if (!img || !stage || !img.naturalWidth || !img.naturalHeight) return 1;
  // Measured without the image, whose present size could add scroll bars.
  var shown = img.style.display;
  img.style.display = 'none';
  var w = Math.max(80, stage.clientWidth - 36);
  var h = Math.max(80, stage.clientHeight - 36);
  img.style.display = shown;
  return Math.min(w / img.naturalWidth, h / img.naturalHeight);
}

function zoomBy(factor) {
  if (!PV.img) return;
  var from = PV.fit ? fitScale() : PV.scale;
  PV.fit = false;
  PV.scale = Math.max(ZOOM_MIN, Math.min(ZOOM_MAX, from * factor));
  drawImage();
}

function drawImage() {
  var img = PV.img;
  if (!img || !img.naturalWidth) return;
  var fit = fitScale();
  if (PV.fit) PV.scale = fit;
  img.style.width = Math.max(1, Math.round(img.naturalWidth * PV.scale)) + 'px';
  img.style.height = Math.max(1, Math.round(img.naturalHeight * PV.scale)) + 'px';
  var body = $('qv-pv-body');
  var mark = function (cls, on) {
    var b = body.querySelector('.' + cls);
    if (b) { b.classList.toggle('on', on); b.setAttribute('aria-pressed', on ? 'true' : 'false'); }
  };
  mark('qv-zoom-fit', PV.fit);
  mark('qv-zoom-out', !PV.fit && PV.scale < fit - 0.001);
  mark('qv-zoom-in', !PV.fit && PV.scale > fit + 0.001);
}

// ---- cards ----------------------------------------------------------------------------------

function cardLines(reply) {
  var meta = reply.meta && typeof reply.meta === 'object' ? reply.meta : {};
  var known = function (v) { return v !== undefined && v !== null && v !== ''; };
  if (reply.kind === 'pdf') {
    return ['file-type', 'PDF 文档', (known(meta.pages) ? meta.pages + ' 页 · ' : '') + '如需完整预览，可用默认程序打开'];
  }
  if (reply.kind === 'audio') {
    var parts = [];
    if (known(meta.duration)) parts.push('时长 ' + fmtClock(Number(meta.duration)));
    if (known(meta.sampleRate)) parts.push(meta.sampleRate + ' Hz');
    if (known(meta.bitrate)) parts.push(meta.bitrate + ' kbps');
    return ['music', '音频文件', parts.join(' · ')];
  }
  if (reply.kind === 'dir') return ['folder', '文件夹', '在列表中双击可展开或收起'];
  var note = typeof reply.note === 'string' && reply.note ? reply.note : '不支持预览此格式，双击可用默认程序打开';
  return ['file', '暂不支持直接预览', note];
}

function renderCard(body, reply) {
  var lines = cardLines(reply);
  body.classList.add('qv-pv-center');
  var card = document.createElement('div');
  card.className = 'qv-pv-card';
  var ic = icon(lines[0]);
  ic.classList.add('qv-pv-card-icon');
  var title = document.createElement('strong');
  title.textContent = lines[1];
  var sub = document.createElement('p');
  sub.textContent = lines[2];
  card.append(ic, title, sub);
  if (reply.kind !== 'dir') {
    var open = smallButton('用默认程序打开', openShownExternally);
    open.prepend(icon('external-link'));
    card.appendChild(open);
  }
  body.appendChild(card);
}

function openShownExternally() {
  if (PV.path) {
    ipc('open_path', { path: PV.path }).then(function () { toast('已用默认程序打开', 'ok'); }, toastErr);
  } else if (PV.pos >= 0) {
    doOpenExternal(PV.pos);
  }
}

// ---- editing a text entry -------------------------------------------------------------------

function editingPreviewText() { return PV.editing; }

// The item of the open document that stands for an archive index.
function archiveItemOf(index) {
  var items = S.doc ? S.doc.items : [];
  for (var k = 0; k < items.length; k++) {
    if (items[k].backing === 'archive' && items[k].i === index) return items[k];
  }
  return null;
}

// The item an edit was started in: the one still at the index kept in the target and still
// stored under its name (a name may be stored twice). Null once its archive is no longer open
// or no longer holds that entry there.
function editTargetItem(target) {
  if (!target || !S.doc || S.doc.kind !== 'physical' || S.path !== target.path) return null;
  var items = S.doc.items;
  for (var k = 0; k < items.length; k++) {
    var it = items[k];
    if (it.backing === 'archive' && it.i === target.index && it.origPath === target.name) return it;
  }
  return null;
}

function editTargetIndex(target) {
  var item = editTargetItem(target);
  return item ? item.i : -1;
}

// Called before a rewrite renumbers the items in place; the returned function, called after
// it, moves the edit target to its item's new index.
function editTargetFollower() {
  var target = PV.editTarget;
  var item = editTargetItem(target);
  return function () {
    if (item && PV.editTarget === target && S.doc && S.doc.items.indexOf(item) >= 0) target.index = item.i;
  };
}

// Before the open archive changes (a save, another archive, home, closing): an edit in the pane
// is saved or discarded first; false to stay.
function guardPaneEdit() {
  if (!PV.editing) return Promise.resolve(true);
  var name = PV.editTarget ? basename(PV.editTarget.name) : '';
  return confirmDialog({
    title: '有未保存的更改', body: [['「', named(name), '」的编辑尚未写入压缩包，继续操作将丢失它。']],
    confirm: '保存', danger: false, alt: '放弃更改'
  }).then(function (answer) {
    if (answer === 'cancel') return false;
    if (answer === 'alt') { leaveEdit(); return true; }
    return saveEditedEntry();
  });
}

// The document went away under the pane (its archive removed or replaced): nothing is left to
// save the edit into.
function dropPaneEdit() {
  if (!PV.editing) return;
  PV.editing = false;
  PV.editTarget = null;
  paneHint('选中一个文件即可在此预览');
}

function startEdit() {
  var reply = PV.reply;
  if (!reply || reply.kind !== 'text' || !canEditPreview(reply)) return;
  var item = archiveItemOf(PV.index);
  if (!item || !S.path) return;
  var body = $('qv-pv-body');
  var pre = body.querySelector('.qv-pv-text');
  var bar = body.querySelector('.qv-pv-editbar');
  var tools = body.querySelector('.qv-pv-tools');
  var area = document.createElement('textarea');
  area.className = 'qv-pv-text qv-pv-area';
  area.spellcheck = false;
  area.value = reply.text;
  area.setAttribute('aria-label', '条目内容');
  pre.replaceWith(area);
  tools.hidden = true;
  bar.textContent = '';
  bar.hidden = false;
  var note = document.createElement('p');
  note.className = 'qv-pv-editnote';
  note.textContent = '此修改立即写入压缩包，不经过暂存；其他增删改在保存时统一生效。保存会按原格式重写整个归档（其它条目原样保留），Ctrl+S 可保存';
  var save = smallButton('保存并重写归档', function () { saveEditedEntry(); }, 'primary');
  var cancel = smallButton('取消', function () { leaveEdit(); });
  var buttons = document.createElement('div');
  buttons.className = 'qv-pv-editbuttons';
  buttons.append(cancel, save);
  bar.append(note, buttons);
  PV.editing = true;
  PV.editTarget = { path: S.path, name: item.origPath, index: item.i };
  area.addEventListener('keydown', function (ev) {
    if (composingKey(ev)) return;
    if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && (ev.key === 's' || ev.key === 'S')) {
      ev.preventDefault();
      ev.stopPropagation();
      if (!save.disabled) saveEditedEntry();
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      leaveEdit();
    }
  });
  area.focus();
}

// Back to the text as it was, with the edit button.
function leaveEdit() {
  PV.editing = false;
  PV.editTarget = null;
  if (PV.reply) {
    renderPreview(PV.reply, { index: PV.index, path: PV.path, pos: PV.pos, name: PV.rowPath });
  }
}

// Resolves true once the text is written into the entry the edit was started in.
function saveEditedEntry() {
  var reply = PV.reply;
  var body = $('qv-pv-body');
  var area = body.querySelector('textarea.qv-pv-area');
  var button = body.querySelector('.qv-pv-editbuttons .primary');
  var target = PV.editTarget;
  if (!reply || !area || !button || !target) return Promise.resolve(false);
  var index = editTargetIndex(target);
  if (index < 0) {
    toast(['「', named(basename(target.name)), '」已不在当前压缩包中，编辑未保存'], 'err');
    return Promise.resolve(false);
  }
  var rowPath = PV.rowPath;
  button.disabled = true;
  setStatus('正在重写归档…');
  var payload = { index: index, text: keptLineEnds(reply.text, area.value), encoding: reply.encoding || '', path: target.path, name: target.name };
  return withProgress('正在保存', function () { return ipc('save_entry', payload); }).then(function (r) {
    PV.editing = false;
    PV.editTarget = null;
    applyRewrite(r, false);
    showView('browse');
    showSavedText(rowPath, Object.assign({}, reply, { text: payload.text }));
    setStatus(['已保存：', named(r && r.path ? r.path : S.path)]);
    toast('已保存并重写归档', 'ok');
    return true;
  }, function (e) {
    button.disabled = false;
    if (e && e.code === 3) setStatus('已取消');
    else toastErr(e);
    return false;
  });
}

// The saved text stays in view, under the entry's index in the rewritten archive.
function showSavedText(rowPath, reply) {
  if (!rowPath) return;
  selectPaths([rowPath]);
  clearTimeout(PV.timer);
  var sel = selectedItems();
  var e = sel.length === 1 ? sel[0].e : null;
  if (!e || !(e.i >= 0)) return;
  PV.req++;
  renderPreview(reply, { index: e.i, pos: Number(sel[0].key.slice(2)), name: e.name });
}

// ---- wheel stepping and the splitter --------------------------------------------------------

function stepFileRow(down) {
  var n = S.viewItems.length;
  var k = S.selected.size ? S.anchor : (down ? -1 : n);
  for (k += down ? 1 : -1; k >= 0 && k < n; k += down ? 1 : -1) {
    if (!S.viewItems[k].isDir) { setFocusRow(k, false); return true; }
  }
  return false;
}

// A text, or an image zoomed beyond its stage, scrolls under the wheel; a fitted image does not.
function wheelScrolls(target) {
  if (!target.closest) return false;
  if (target.closest('.qv-pv-text')) return true;
  var stage = target.closest('.qv-pv-stage');
  return !!stage && (stage.scrollHeight > stage.clientHeight + 1 || stage.scrollWidth > stage.clientWidth + 1);
}

function onPaneWheel(ev) {
  if (wheelScrolls(ev.target)) return;
  if (!ev.deltaY || !S.doc) return;
  ev.preventDefault();
  var now = Date.now();
  if (now - PV.wheelAt < PREVIEW_DELAY_MS) return;
  PV.wheelAt = now;
  stepFileRow(ev.deltaY > 0);
}

function bindSplitter() {
  var split = $('qv-pv-split');
  split.addEventListener('mousedown', function (ev) {
    if (ev.button !== 0) return;
    ev.preventDefault();
    var area = document.querySelector('.qv-browse-body');
    document.body.classList.add('qv-resizing');
    var move = function (e) {
      var r = area.getBoundingClientRect();
      var w = Math.round(Math.max(PANE_MIN_W, Math.min(r.width * 0.7, r.right - e.clientX)));
      $('qv-pane').style.width = w + 'px';
      if (PV.img) drawImage();
    };
    var up = function () {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      document.body.classList.remove('qv-resizing');
      try { localStorage.setItem('qv_pv_w', String(Math.round($('qv-pane').getBoundingClientRect().width))); } catch (e) { /* kept for this run */ }
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });
}

function bindPreviewPane() {
  $('qv-pv-close').addEventListener('click', function () { setPaneOpen(false); });
  $('qv-pv-open').addEventListener('click', openShownExternally);
  $('qv-pane').addEventListener('wheel', onPaneWheel, { passive: false });
  bindSplitter();
}
