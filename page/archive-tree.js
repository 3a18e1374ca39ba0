// QuarvelTree: the archive tree model and the list order. No dependencies; registers itself on the global object and exports itself where a
// module system is present.
(function (root, factory) {
  'use strict';
  var api = factory();
  root.QuarvelTree = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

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

  function folderNode() { return { folders: new Map(), files: [] }; }

  function buildIndex(entries) {
    var nodes = new Map();
    nodes.set('', folderNode());
    for (var i = 0; i < entries.length; i++) {
      var e = entries[i];
      var name = e && e.name !== undefined && e.name !== null ? String(e.name) : '';
      var prefix = '';
      var node = nodes.get('');
      for (;;) {
        var rest = cleanPath(name.slice(prefix.length));
        if (!rest) break;
        var slash = rest.indexOf('/', 1);
        if (slash > 0) {
          var seg = rest.slice(0, slash);
          if (!node.folders.has(seg)) node.folders.set(seg, null);
          prefix = prefix + seg + '/';
          node = nodes.get(prefix);
          if (!node) { node = folderNode(); nodes.set(prefix, node); }
          continue;
        }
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

  // The rows of one folder: subfolders first, then files.
  function children(entries, prefix) {
    var node = indexOf(entries).get(prefix || '');
    var rows = [];
    if (!node) return rows;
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
    return rows;
  }

  function isExpanded(expanded, path) {
    if (!expanded) return false;
    if (typeof expanded.has === 'function') return expanded.has(path);
    return Array.isArray(expanded) && expanded.indexOf(path) >= 0;
  }

  function flattenTree(entries, expanded, sortItems) {
    var out = [];
    var order = function (rows) { return typeof sortItems === 'function' ? (sortItems(rows) || rows) : rows; };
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

  function directoryPaths(entries) {
    var dirs = new Set();
    for (var i = 0; i < entries.length; i++) {
      var segs = cleanPath(entries[i].name).split('/');
      var upto = entries[i].isDir ? segs.length : segs.length - 1;
      var path = '';
      for (var k = 0; k < upto; k++) {
        if (!segs[k]) continue;
        path = path ? path + '/' + segs[k] : segs[k];
        dirs.add(path);
      }
    }
    return dirs;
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
    // One pass over the entries: each goes to the earliest folder key that holds it.
    var buckets = new Map();
    if (folderKey.size) {
      for (var i = 0; i < entries.length; i++) {
        var name = String(entries[i].name);
        var best = folderKey.has(cleanPath(name)) ? folderKey.get(cleanPath(name)) : Infinity;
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
    cleanPath: cleanPath,
    parentPath: parentPath,
    ancestorPaths: ancestorPaths,
    flattenTree: flattenTree,
    directoryPaths: directoryPaths,
    indicesForKeys: indicesForKeys
  };
});
