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

  // Control characters and the bidirectional controls would make one name look like another
  // ("report\u202Egpj.exe" draws as "reportexe.jpg", a line break as a blank, BEL as a box): on
  // screen each is written out as \uXXXX. A backslash is doubled where "u" follows it on screen,
  // so that a name spelling out such an escape still shows differently.
  function hiddenCode(code) {
    return code <= 0x1f || (code >= 0x7f && code <= 0x9f) || (code >= 0x202a && code <= 0x202e) ||
      (code >= 0x2066 && code <= 0x2069) || code === 0x200e || code === 0x200f || code === 0x061c;
  }

  var SHOWN_AS_IS = /^[^\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c\\]*$/;

  // The text of a name (or of a message quoting one) as the page shows it; names are stored and
  // sent as they are. `after`: the text that follows on screen, when a name is shown in pieces.
  function shownName(text, after) {
    var s = text === undefined || text === null ? '' : String(text);
    if (SHOWN_AS_IS.test(s)) return s;
    var out = '';
    for (var i = 0; i < s.length; i++) {
      var code = s.charCodeAt(i);
      if (hiddenCode(code)) {
        out += '\\u' + ('000' + code.toString(16).toUpperCase()).slice(-4);
        continue;
      }
      if (code === 92) {
        var next = i + 1 < s.length ? s.charCodeAt(i + 1) : after ? String(after).charCodeAt(0) : NaN;
        if (next === 117 || hiddenCode(next)) out += '\\';
      }
      out += s.charAt(i);
    }
    return out;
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
    cleanPath: cleanPath,
    parentPath: parentPath,
    ancestorPaths: ancestorPaths,
    flattenTree: flattenTree,
    directoryPaths: directoryPaths,
    indicesForKeys: indicesForKeys
  };
});
