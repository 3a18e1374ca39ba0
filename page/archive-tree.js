// QuarvelTree: the archive tree model and the list order. No dependencies; registers itself on the global object and exports itself where a
// module system is present.
(function (root, factory) {
  'use strict';
  var api = factory();
  root.QuarvelTree = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  // ---- names as shown ----------------------------------------------------------------------------

  // Some characters would make one name look like another: control characters ("new\nline" draws
  // a blank, BEL a box), the direction controls ("report\u202Egpj.exe" draws as "reportexe.jpg"),
  // characters that draw as nothing ("invoice\u200B.pdf", U+00AD, U+FEFF, the Hangul fillers, the
  // variation selectors...), line and paragraph separators, and blanks other than the space and the
  // ideographic space (a no-break or a hair space looks like a space or like nothing). On screen
  // each is written out as \uXXXX (\u{XXXXX} beyond the basic plane). A space or an ideographic
  // space is written out where it would not be seen: at the start or the end of a name, after
  // another one (the page would draw a run of them as one), and inside the brackets and marks that
  // frame a name in a message (「 x」, ： x). Kept as they are: the joiner between two pictographs
  // and the selector of an emoji's presentation, which join and change what is drawn. A backslash
  // is doubled where "u" follows it on screen, so that a name spelling out such an escape still
  // shows differently.
  var HIDDEN_SET = '\\p{Cc}\\p{Cf}\\p{Zl}\\p{Zp}\\p{Default_Ignorable_Code_Point}\\u00A0\\u1680\\u2000-\\u200A\\u202F\\u205F\\u2800';
  var HIDDEN = new RegExp('[' + HIDDEN_SET + ']', 'u');
  var PICTOGRAPH = /\p{Extended_Pictographic}/u;
  var BLANKS = ' \u3000';
  var OPENING = '「『“‘（【《：，、。';
  var CLOSING = '」』”’）】》：，、。';
  // Text with nothing to write out: nothing hidden, no backslash, no blank where it is not seen.
  var SHOWN_AS_IS = new RegExp('^(?![' + BLANKS + '])(?!.*[' + BLANKS + ']$)(?!.*[' + BLANKS + ']{2})' +
    '(?!.*[' + OPENING + '][' + BLANKS + '])(?!.*[' + BLANKS + '][' + CLOSING + '])[^\\\\' + HIDDEN_SET + ']*$', 'su');

  function codePoints(s) {
    var out = [];
    for (var i = 0; i < s.length;) {
      var code = s.codePointAt(i);
      var size = code > 0xffff ? 2 : 1;
      out.push({ at: i, code: code, text: s.slice(i, i + size) });
      i += size;
    }
    return out;
  }

  function escapeOf(code) {
    var hex = code.toString(16).toUpperCase();
    return code > 0xffff ? '\\u{' + hex + '}' : '\\u' + ('000' + hex).slice(-4);
  }

  // Whether the joiner or selector at k joins what is drawn around it: a pictograph (or a keycap's
  // base) before it, and after a joiner another pictograph.
  function joinsDrawing(units, k) {
    var code = units[k].code;
    var before = k > 0 ? units[k - 1] : null;
    var next = k + 1 < units.length ? units[k + 1] : null;
    if (code === 0xfe0e || code === 0xfe0f) {
      if (before && PICTOGRAPH.test(before.text)) return true;
      return !!before && /^[0-9#*]$/.test(before.text) && !!next && next.code === 0x20e3;
    }
    if (code !== 0x200d || !before || !next) return false;
    var b = k - 1;
    while (b > 0 && (units[b].code === 0xfe0f || (units[b].code >= 0x1f3fb && units[b].code <= 0x1f3ff))) b--;
    return PICTOGRAPH.test(units[b].text) && PICTOGRAPH.test(next.text);
  }

  // The text as shown, in pieces cut at the code unit positions `cuts` (ascending; one piece more
  // than cuts, empty where cuts meet or lie beyond the text); each piece knows what stands around
  // it on screen.
  function shownPieces(text, cuts) {
    var s = text === undefined || text === null ? '' : String(text);
    var at = (cuts || []).map(function (c) { return Math.max(0, Math.min(s.length, c)); });
    if (SHOWN_AS_IS.test(s)) {
      var plain = [];
      var from = 0;
      at.forEach(function (c) { plain.push(s.slice(from, Math.max(from, c))); from = Math.max(from, c); });
      plain.push(s.slice(from));
      return plain;
    }
    var units = codePoints(s);
    var blank = function (k) { return k >= 0 && k < units.length && BLANKS.indexOf(units[k].text) >= 0; };
    var mark = function (k, marks) { return k >= 0 && k < units.length && marks.indexOf(units[k].text) >= 0; };
    var first = 0;
    while (blank(first)) first++;
    var last = units.length - 1;
    while (blank(last)) last--;
    var escaped = units.map(function (u, k) {
      if (blank(k)) return k < first || k > last || blank(k - 1) || mark(k - 1, OPENING) || mark(k + 1, CLOSING);
      return HIDDEN.test(u.text) && !joinsDrawing(units, k);
    });
    var pieces = [''];
    var next = 0;
    units.forEach(function (u, k) {
      while (next < at.length && u.at >= at[next]) { pieces.push(''); next++; }
      var shown;
      if (escaped[k]) shown = escapeOf(u.code);
      else if (u.code === 92 && k + 1 < units.length && (units[k + 1].code === 117 || escaped[k + 1])) shown = '\\\\';
      else shown = u.text;
      pieces[pieces.length - 1] += shown;
    });
    while (next < at.length) { pieces.push(''); next++; }
    return pieces;
  }

  // The text of a name (or of a message quoting one) as the page shows it; names are stored and
  // sent as they are. `after`: the text that follows on screen, when a name is shown in pieces.
  function shownName(text, after) {
    var s = text === undefined || text === null ? '' : String(text);
    if (after === undefined || after === null || after === '') return shownPieces(s)[0];
    return shownPieces(s + String(after), [s.length])[0];
  }

  // ---- paths --------------------------------------------------------------------------------------

  function cleanPath(path) {
    var s = path === undefined || path === null ? '' : String(path);
    var end = s.length;
    while (end > 0 && s.charCodeAt(end - 1) === 47) end--;
    return end === s.length ? s : s.slice(0, end);
  }

  function parentPath(path) {
    var c = cleanPath(path);
    var i = c.lastIndexOf('/');
    return i < 0 ? '' : c.slice(0, i);
  }

  function ancestorPaths(path) {
    var c = cleanPath(path);
    var out = [];
    if (!c) return out;
    for (var i = c.indexOf('/'); i >= 0; i = c.indexOf('/', i + 1)) out.push(c.slice(0, i));
    out.push(c);
    return out;
  }

  // One index per entry list: for every folder prefix ("" for the root, else a folder path and
  // "/"), its subfolders in the order first met and its file positions in list order. Built in one
  // pass, so walking a tree of any size stays linear.
  var indexCache = typeof WeakMap === 'function' ? new WeakMap() : null;

  function folderNode(prefix) { return { prefix: prefix, folders: new Map(), nodes: new Map(), files: [] }; }

  // Walks each name segment by segment from the root: only short segment keys are hashed.
  function buildIndex(entries) {
    var root = folderNode('');
    var nodes = new Map();
    nodes.set('', root);
    for (var i = 0; i < entries.length; i++) {
      var e = entries[i];
      var name = e && e.name !== undefined && e.name !== null ? String(e.name) : '';
      var end = name.length;
      while (end > 0 && name.charCodeAt(end - 1) === 47) end--;
      var start = 0;
      var node = root;
      while (start < end) {
        var slash = name.indexOf('/', start + 1);
        if (slash > 0 && slash < end) {
          var seg = name.slice(start, slash);
          var child = node.nodes.get(seg);
          if (!child) {
            child = folderNode(node.prefix + seg + '/');
            node.nodes.set(seg, child);
            if (!node.folders.has(seg)) node.folders.set(seg, null);
            nodes.set(child.prefix, child);
          }
          node = child;
          start = slash + 1;
          continue;
        }
        var rest = name.slice(start, end);
        if (e.isDir) node.folders.set(rest, i);  // a later explicit entry of the same folder wins
        else node.files.push(i);
        break;
      }
    }
    return nodes;
  }

  function indexOf(entries) {
    if (!indexCache) return buildIndex(entries);
    var nodes = indexCache.get(entries);
    if (!nodes) { nodes = buildIndex(entries); indexCache.set(entries, nodes); }
    return nodes;
  }

  // The rows of one folder: subfolders first, then files. Made once per folder and list; callers
  // read them and sort copies.
  function children(entries, prefix) {
    var node = indexOf(entries).get(prefix || '');
    if (!node) return [];
    if (node.rows) return node.rows;
    var rows = [];
    node.folders.forEach(function (pos, seg) {
      var path = prefix + seg;
      var row = { key: 'd:' + path, e: pos === null ? null : entries[pos], disp: seg, path: path, isDir: true };
      if (pos !== null) row.i = pos;
      rows.push(row);
    });
    for (var k = 0; k < node.files.length; k++) {
      var p = node.files[k];
      var rest = cleanPath(String(entries[p].name).slice(prefix.length));
      rows.push({ key: 'e:' + p, i: p, e: entries[p], disp: rest, path: cleanPath(entries[p].name), isDir: false });
    }
    node.rows = rows;
    return rows;
  }

  function isExpanded(expanded, path) {
    if (!expanded) return false;
    if (typeof expanded.has === 'function') return expanded.has(path);
    return Array.isArray(expanded) && expanded.indexOf(path) >= 0;
  }

  function flattenTree(entries, expanded, sortItems) {
    var out = [];
    var order = function (rows) { return typeof sortItems === 'function' ? (sortItems(rows.slice()) || rows) : rows; };
    // Depth-first without recursion: a stack of [rows, next position, depth].
    var stack = [[order(children(entries, '')), 0, 0]];
    while (stack.length) {
      var top = stack[stack.length - 1];
      if (top[1] >= top[0].length) { stack.pop(); continue; }
      var row = top[0][top[1]++];
      row.depth = top[2];
      out.push(row);
      if (row.isDir && isExpanded(expanded, row.path)) {
        stack.push([order(children(entries, row.path + '/')), 0, top[2] + 1]);
      }
    }
    return out;
  }

  var dirCache = typeof WeakMap === 'function' ? new WeakMap() : null;

  function directoryPaths(entries) {
    var cached = dirCache && dirCache.get(entries);
    if (cached) return new Set(cached);
    var dirs = new Set();
    for (var i = 0; i < entries.length; i++) {
      var name = String(entries[i].name);
      var end = name.length;
      while (end > 0 && name.charCodeAt(end - 1) === 47) end--;
      if (name.charCodeAt(0) !== 47 && name.indexOf('//') < 0) {
        // Plain names: every prefix ending before a separator, and a folder's whole name.
        for (var s = name.indexOf('/'); s >= 0 && s < end; s = name.indexOf('/', s + 1)) dirs.add(name.slice(0, s));
        if (entries[i].isDir && end > 0) dirs.add(name.slice(0, end));
        continue;
      }
      var segs = name.slice(0, end).split('/');
      var upto = entries[i].isDir ? segs.length : segs.length - 1;
      var path = '';
      for (var k = 0; k < upto; k++) {
        if (!segs[k]) continue;
        path = path ? path + '/' + segs[k] : segs[k];
        dirs.add(path);
      }
    }
    if (dirCache) dirCache.set(entries, dirs);
    return new Set(dirs);
  }

  function indicesForKeys(entries, keys) {
    var list = Array.isArray(keys) ? keys : Array.from(keys || []);
    var folderKey = new Map();  // clean folder path -> first key position naming it
    list.forEach(function (k, n) {
      if (typeof k === 'string' && k.slice(0, 2) === 'd:') {
        var p = cleanPath(k.slice(2));
        if (!folderKey.has(p)) folderKey.set(p, n);
      }
    });
    // One pass over the entries: each goes to the earliest folder key that holds it. A folder holds
    // its own records, never a file of its name.
    var buckets = new Map();
    if (folderKey.size) {
      for (var i = 0; i < entries.length; i++) {
        var name = String(entries[i].name);
        var best = entries[i].isDir && folderKey.has(cleanPath(name)) ? folderKey.get(cleanPath(name)) : Infinity;
        for (var s = name.indexOf('/'); s >= 0; s = name.indexOf('/', s + 1)) {
          var at = folderKey.get(name.slice(0, s));
          if (at !== undefined && at < best) best = at;
        }
        if (best !== Infinity) {
          if (!buckets.has(best)) buckets.set(best, []);
          buckets.get(best).push(i);
        }
      }
    }
    var seen = new Set();
    var out = [];
    var take = function (i) { if (!seen.has(i)) { seen.add(i); out.push(i); } };
    list.forEach(function (k, n) {
      if (typeof k !== 'string') return;
      if (k.slice(0, 2) === 'e:') {
        var text = k.slice(2);
        var pos = text.trim() === '' ? NaN : Number(text);
        if (Number.isInteger(pos) && pos >= 0 && pos < entries.length) take(pos);
      } else if (buckets.has(n)) {
        buckets.get(n).forEach(take);
      }
    });
    return out;
  }

  return {
    shownName: shownName,
    shownPieces: shownPieces,
    cleanPath: cleanPath,
    parentPath: parentPath,
    ancestorPaths: ancestorPaths,
    flattenTree: flattenTree,
    directoryPaths: directoryPaths,
    indicesForKeys: indicesForKeys
  };
});
