// QuarvelDoc: the document model of a new or opened archive. No dependencies; registers itself on the global object and exports itself where a
// module system is present.
(function (root, factory) {
  'use strict';
  var api = factory();
  root.QuarvelDoc = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  function cleanPath(path) {
    var s = path === undefined || path === null ? '' : String(path);
    var end = s.length;
    while (end > 0 && s.charCodeAt(end - 1) === 47) end--;
    return end === s.length ? s : s.slice(0, end);
  }

  function lastSegment(path) {
    var c = cleanPath(path);
    return c.slice(c.lastIndexOf('/') + 1);
  }

  function parentOf(path) {
    var c = cleanPath(path);
    var i = c.lastIndexOf('/');
    return i < 0 ? '' : c.slice(0, i);
  }

  function joinPath(folder, name) { return folder ? folder + '/' + name : name; }

  function isUnder(path, folder) { return path === folder || path.slice(0, folder.length + 1) === folder + '/'; }

  // What a folder holds: its own records and everything under it, never a file of its name.
  function inFolder(it, folder) { return it.path === folder ? it.isDir : isUnder(it.path, folder); }

  // A name segment the engine could not store as one: blank, holding a separator, or a dot name.
  function badSegment(name) {
    var t = String(name === undefined || name === null ? '' : name);
    return !t.trim() || /[\\/]/.test(t) || t === '.' || t === '..';
  }

  // ---- documents and items ----------------------------------------------------------------------

  function archiveItems(entries) {
    return (entries || []).map(function (e, i) {
      var path = cleanPath(e.name);
      return {
        key: 'a' + i, path: path, origPath: path, isDir: !!e.isDir,
        size: e.size || 0, packed: e.packed || 0, method: e.method || '', mtime: e.mtime || '',
        crc32: e.crc32 || '', encrypted: !!e.encrypted, backing: 'archive', i: i, src: null, deleted: false
      };
    });
  }

  function physicalDoc(reply) {
    var format = String(reply.format || '').toUpperCase();
    return {
      kind: 'physical', path: reply.path || '', savedPath: reply.path || '', format: format,
      // A volume set cannot be written back piece by piece, so it is browsed read-only.
      readonly: (format !== 'ZIP' && format !== '7Z') || !!reply.isVolume, isVolume: !!reply.isVolume,
      items: archiveItems(reply.entries), dirty: false
    };
  }

  function virtualDoc(format) {
    return {
      kind: 'virtual', path: '', savedPath: '', format: String(format || 'zip').toUpperCase(),
      readonly: false, isVolume: false, items: [], dirty: true
    };
  }

  function diskItem(src, path, stat) {
    var s = stat || {};
    return {
      key: 'f' + src, path: path, origPath: path, isDir: !!s.isDir, size: s.size || 0, packed: 0,
      method: '', mtime: s.mtime || '', crc32: '', encrypted: false, backing: 'disk', i: -1, src: src, deleted: false
    };
  }

  function virtualItem(path) {
    return {
      key: 'v' + path, path: path, origPath: path, isDir: true, size: 0, packed: 0, method: '', mtime: '',
      crc32: '', encrypted: false, backing: 'virtual', i: -1, src: null, deleted: false
    };
  }

  // The list entries the views show: one per item not deleted, in item order.
  function viewEntries(items) {
    var out = [];
    for (var k = 0; k < items.length; k++) {
      var it = items[k];
      if (it.deleted) continue;
      var archive = it.backing === 'archive';
      out.push({
        name: it.path, isDir: it.isDir, size: it.size, packed: archive ? it.packed : it.size,
        method: archive ? it.method : '', mtime: it.mtime, encrypted: it.encrypted, crc32: it.crc32,
        i: archive ? it.i : -1, src: it.backing === 'disk' ? it.src : null
      });
    }
    return out;
  }

  // ---- change count and edit operations --------------------------------------------------------

  function changeCount(doc) {
    if (!doc) return 0;
    var n = 0;
    doc.items.forEach(function (it) {
      if (it.deleted || it.backing !== 'archive' || it.path !== it.origPath) n++;
    });
    if ((doc.path || '') !== (doc.savedPath || '')) n++;
    if (doc.comment !== undefined && doc.comment !== doc.savedComment) n++;
    return n;
  }

  function dirtyCount(doc) { return doc && doc.dirty ? changeCount(doc) : 0; }

  // Deletions first, so the engine frees the names that renames and additions reuse. A deleted
  // item contributes only its delete, whatever its path became. The engine gives a renamed
  // folder's contents its new prefix unless an earlier rename named them, so the renames go
  // deepest first (in the places renames take): an entry renamed or moved inside a renamed folder
  // keeps its own new path.
  function deriveOps(items) {
    var deleted = [];
    var ops = [];
    var renames = [];
    var depth = function (path) { return path.split('/').length; };
    items.forEach(function (it) {
      if (it.backing === 'archive') {
        if (it.deleted) deleted.push(it.i);
        else if (it.path !== it.origPath) {
          renames.push({ at: ops.length, depth: depth(it.origPath), op: { op: 'rename', index: it.i, path: it.path } });
          ops.push(null);
        }
      } else if (it.backing === 'disk') {
        ops.push({ op: 'add_file', src: it.src, target: it.path });
      } else if (it.backing === 'virtual') {
        ops.push({ op: 'add_dir', path: it.path });
      }
    });
    var deepestFirst = renames.slice().sort(function (a, b) { return b.depth - a.depth; });
    renames.forEach(function (r, k) { ops[r.at] = deepestFirst[k].op; });
    if (deleted.length) ops.unshift({ op: 'delete', indices: deleted });
    return ops;
  }

  function commentChange(doc) {
    if (!doc || doc.comment === undefined || doc.comment === doc.savedComment) return null;
    return { comment: doc.comment === '' || doc.comment === null ? null : doc.comment };
  }

  function syncSaved(doc) {
    doc.savedPath = doc.path || '';
    if (doc.comment !== undefined) doc.savedComment = doc.comment;
  }

  // ---- staged edits ----------------------------------------------------------------------------

  function live(items) { return items.filter(function (it) { return !it.deleted; }); }

  // Items that leave a path: the item at it, or for a folder (with or without an item of its own)
  // its records and every item under it.
  function movingItems(items, path, asFolder) {
    return items.filter(function (it) { return asFolder ? inFolder(it, path) : it.path === path; });
  }

  // The first new path among the moves that an item staying in place already holds, or two moved
  // items would share; null when none does.
  function collision(items, moves) {
    var moving = new Set();
    var targets = new Map();
    moves.forEach(function (m) { m.items.forEach(function (it) { moving.add(it); }); });
    var staying = new Set();
    items.forEach(function (it) { if (!it.deleted && !moving.has(it)) staying.add(it.path); });
    for (var k = 0; k < moves.length; k++) {
      var m = moves[k];
      for (var j = 0; j < m.items.length; j++) {
        var it = m.items[j];
        if (it.deleted) continue;
        var to = m.to + it.path.slice(m.from.length);
        if (staying.has(to) || (targets.has(to) && targets.get(to) !== it)) return m;
        targets.set(to, it);
      }
    }
    return null;
  }

  function applyMove(m) {
    m.items.forEach(function (it) {
      it.path = m.to + it.path.slice(m.from.length);
      if (it.backing === 'virtual') it.key = 'v' + it.path;
    });
  }

  // Renames an item (and a folder's contents) to a new path. Refused, changing nothing, when any
  // moved path would land on an item that stays.
  function renamePath(items, item, newPath) {
    var to = cleanPath(newPath);
    if (!to || to === item.path) return true;
    var m = { from: item.path, to: to, items: item.isDir ? movingItems(items, item.path, true) : [item] };
    if (m.items.indexOf(item) < 0) m.items.push(item);
    if (collision(items, [m])) return false;
    applyMove(m);
    return true;
  }

  // Makes room for an added name, as the engine does: an added folder takes the place of what
  // sits at the target and below it, an added file that of a file of its name alone (a folder of
  // that name stays). Archive items are marked deleted, the rest dropped.
  function evictAt(items, target, addingFolder) {
    var t = cleanPath(target);
    var kept = [];
    items.forEach(function (it) {
      var hit = addingFolder ? isUnder(it.path, t) : it.path === t && !it.isDir;
      if (!hit) kept.push(it);
      else if (it.backing === 'archive') { it.deleted = true; kept.push(it); }
    });
    return kept;
  }

  // An added file would land on a folder (one with a record, or one its contents imply) and on no
  // file of its name: the engine refuses such a save.
  function fileOverFolder(items, target) {
    var t = cleanPath(target);
    var folder = false;
    var file = false;
    items.forEach(function (it) {
      if (it.deleted) return;
      if (it.path === t) { if (it.isDir) folder = true; else file = true; }
      else if (isUnder(it.path, t)) folder = true;
    });
    return folder && !file;
  }

  // An added folder would land on a file that stays (one of the archive's, or one added before):
  // the engine refuses such a save rather than drop the file.
  function folderOverFile(items, target) {
    var t = cleanPath(target);
    return items.some(function (it) { return !it.deleted && !it.isDir && it.path === t; });
  }

  // Whether an item added at target meets one of the other kind, which the engine refuses.
  function addClash(items, target, isDir) { return isDir ? folderOverFile(items, target) : fileOverFolder(items, target); }

  // The path a name is stored and extracted under, by the engine's rule for when two names are one
  // entry: '\' is a separator to every archive writer, and empty and "." parts name nothing.
  function storedPath(name) {
    return String(name === undefined || name === null ? '' : name).split(/[\\/]/)
      .filter(function (part) { return part && part !== '.'; }).join('/');
  }

  // "新建文件夹", then "新建文件夹 (2)" upwards: the first whose path no live item holds or lies
  // under, ignoring case.
  function newFolderName(items, parent) {
    var used = new Set();
    live(items).forEach(function (it) {
      var low = it.path.toLowerCase();
      used.add(low);
      for (var s = low.indexOf('/'); s >= 0; s = low.indexOf('/', s + 1)) used.add(low.slice(0, s));
    });
    for (var n = 1; ; n++) {
      var name = n === 1 ? '新建文件夹' : '新建文件夹 (' + n + ')';
      if (!used.has(joinPath(parent, name).toLowerCase())) return name;
    }
  }

  // Paths without those inside another of them.
  function outermost(paths) {
    var clean = paths.map(cleanPath);
    return clean.filter(function (p, k) {
      if (clean.indexOf(p) !== k) return false;
      return !clean.some(function (q) { return q !== p && isUnder(p, q); });
    });
  }

  // What a selection names: a folder by its path (every record of it and everything under it, not
  // a file of its name), anything else as its own item, since two entries may share one name. A
  // plain text counts as a path (everything at or under it). Targets inside another target are
  // left out, and repeats.
  function asTarget(t) {
    return typeof t === 'string' ? { path: cleanPath(t), item: null, folder: false }
      : { path: cleanPath(t.path), item: t.item || null, folder: !t.item && !!t.folder };
  }

  function outermostTargets(targets) {
    var all = targets.map(asTarget);
    return all.filter(function (t, k) {
      var first = all.findIndex(function (u) { return u.path === t.path && u.item === t.item && u.folder === t.folder; });
      if (first !== k) return false;
      return !all.some(function (u) { return u.path !== t.path && isUnder(t.path, u.path); });
    });
  }

  function targetHolds(t, it) { return t.item ? t.item === it : t.folder ? inFolder(it, t.path) : isUnder(it.path, t.path); }

  // Stages the removal of the targets: archive items are marked deleted, the rest dropped.
  function removeTargets(items, targets) {
    var tops = outermostTargets(targets);
    return items.filter(function (it) {
      if (!tops.some(function (t) { return targetHolds(t, it); })) return true;
      if (it.backing === 'archive') { it.deleted = true; return true; }
      return false;
    });
  }

  // Moves targets (paths or selection targets) into a folder ("" = the root). Every check runs
  // before anything changes. folders: the set of folder paths of the view entries.
  function planMove(items, targets, folder, folders) {
    var dest = cleanPath(folder);
    if (dest && !(folders && folders.has(dest))) return { error: '目标文件夹不存在' };
    var moves = [];
    var tops = outermostTargets(targets);
    for (var k = 0; k < tops.length; k++) {
      var p = tops[k].path;
      var item = tops[k].item;
      var asFolder = !item && !!(folders && folders.has(p));
      if (asFolder && isUnder(dest, p)) return { error: '不能把文件夹移到它自己或它的子文件夹里' };
      if (parentOf(p) === dest) continue;
      var moving = item ? (item.deleted ? [] : [item]) : movingItems(items, p, asFolder);
      if (!moving.length) continue;
      moves.push({ from: p, to: joinPath(dest, lastSegment(p)), items: moving });
    }
    var clash = collision(items, moves);
    if (clash) return { error: '目标位置已存在同名条目：' + lastSegment(clash.from) };
    return { moves: moves };
  }

  function applyPlan(plan) { plan.moves.forEach(applyMove); return plan.moves.length; }

  // The new last segment of each target (name and isDir), n counting from 1 for every target.
  function batchPlan(targets, rule) {
    var r = rule || {};
    var find = String(r.find || '');
    return targets.map(function (t, k) {
      var seg = lastSegment(t.name);
      var stem = seg;
      var ext = '';
      var dot = seg.lastIndexOf('.');
      if (!t.isDir && dot > 0) { stem = seg.slice(0, dot); ext = seg.slice(dot); }
      if (find) stem = stem.split(find).join(String(r.replace || ''));
      var n = k + 1;
      var mid = r.numbering ? (n < 10 ? '0' + n : String(n)) : stem;
      var out = String(r.prefix || '') + mid + String(r.suffix || '') + ext;
      return badSegment(out) ? seg : out;
    });
  }

  return {
    cleanPath: cleanPath,
    badSegment: badSegment,
    archiveItems: archiveItems,
    physicalDoc: physicalDoc,
    virtualDoc: virtualDoc,
    diskItem: diskItem,
    virtualItem: virtualItem,
    viewEntries: viewEntries,
    changeCount: changeCount,
    dirtyCount: dirtyCount,
    deriveOps: deriveOps,
    commentChange: commentChange,
    syncSaved: syncSaved,
    renamePath: renamePath,
    evictAt: evictAt,
    fileOverFolder: fileOverFolder,
    folderOverFile: folderOverFile,
    addClash: addClash,
    storedPath: storedPath,
    newFolderName: newFolderName,
    outermost: outermost,
    outermostTargets: outermostTargets,
    removeTargets: removeTargets,
    planMove: planMove,
    applyPlan: applyPlan,
    batchPlan: batchPlan
  };
});
