// The home view, opening archives and the routing of dropped files.

// Paths from the command line, a drop or the clipboard; x and y only for a drop.
function dropped(paths) {
  var list = Array.isArray(paths) ? paths.map(String) : [];
  if (!list.length) return;
  var archive = list.find(isArchivePath);
  if (archive) openPath(archive).catch(function () {});
}

function openPath(path) {
  setStatus('正在打开 ' + basename(path));
  return ipc('open', { path: path, password: '' }).then(function (r) {
    S.path = r && r.path ? r.path : path;
    S.fileSize = (r && r.size) || 0;
    S.format = String((r && r.format) || '').toUpperCase();
    refreshTitle();
    setStatus('就绪');
    return r;
  }, function (e) {
    setStatus('就绪');
    toast(errText(e), 'err');
    throw e;
  });
}

function renderRecent(list) {
  var ul = $('qv-recent');
  ul.textContent = '';
  var items = Array.isArray(list) ? list : (list && Array.isArray(list.recent) ? list.recent : []);
  items.forEach(function (p) {
    var li = document.createElement('li');
    li.appendChild(icon('file-archive'));
    var name = document.createElement('span');
    name.textContent = basename(p);
    var dir = document.createElement('span');
    dir.className = 'qv-dir';
    dir.textContent = dirname(p);
    li.append(name, dir);
    li.addEventListener('dblclick', function () { openPath(String(p)).catch(function () {}); });
    ul.appendChild(li);
  });
  $('qv-recent-empty').hidden = items.length > 0;
}
