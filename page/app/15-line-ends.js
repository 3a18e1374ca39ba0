// A text edited in a text area, written back over the stored one with the line ends the user did
// not touch. A text area holds every line end as "\n" (a CR LF pair and a lone CR too), so its
// value alone would rewrite every CR LF and CR of the text.

// The lines of a text and the end that follows each ("\r\n", "\r" or "\n"; "" after the last).
function linesOf(text) {
  var lines = [];
  var ends = [];
  var re = /\r\n|\r|\n/g;
  var at = 0;
  var m;
  while ((m = re.exec(text)) !== null) {
    lines.push(text.slice(at, m.index));
    ends.push(m[0]);
    at = m.index + m[0].length;
  }
  lines.push(text.slice(at));
  ends.push('');
  return { lines: lines, ends: ends };
}

// The end a line the user made gets: the one the text uses most (the first of equals), else "\n".
function usualLineEnd(ends) {
  var counts = {};
  var best = '\n';
  var most = 0;
  ends.forEach(function (e) {
    if (!e) return;
    counts[e] = (counts[e] || 0) + 1;
    if (counts[e] > most) { most = counts[e]; best = e; }
  });
  return best;
}

// Pairs [i, j] of equal lines a[i] and b[j] in a longest common run of both lists (Myers' walk,
// O((n + m) · d) for d differing lines), or null past `limit` differing lines.
function commonLinePairs(a, b, limit) {
  var n = a.length;
  var m = b.length;
  if (!n || !m) return [];
  var max = n + m;
  var off = max + 1;
  var v = new Int32Array(2 * max + 3);
  var trace = [];
  for (var d = 0; d <= max && d <= limit; d++) {
    // v[k] for k in -d-1 .. d+1 as the previous round left them.
    trace.push(v.slice(off - d - 1, off + d + 2));
    for (var k = -d; k <= d; k += 2) {
      var x = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      var y = x - k;
      while (x < n && y < m && a[x] === b[y]) { x++; y++; }
      v[off + k] = x;
      if (x >= n && y >= m) return walkBack(trace, n, m);
    }
  }
  return null;
}

function walkBack(trace, n, m) {
  var pairs = [];
  var x = n;
  var y = m;
  for (var d = trace.length - 1; d > 0; d--) {
    var prev = trace[d];
    var k = x - y;
    var down = k === -d || (k !== d && prev[k - 1 + d + 1] < prev[k + 1 + d + 1]);
    var pk = down ? k + 1 : k - 1;
    var px = prev[pk + d + 1];
    var py = px - pk;
    while (x > px && y > py) { x--; y--; pairs.push([x, y]); }
    x = px;
    y = py;
  }
  while (x > 0 && y > 0) { x--; y--; pairs.push([x, y]); }
  return pairs.reverse();
}

// For each line of b, the line of a it stayed as, or -1.
var LINE_DIFF_LIMIT = 1000;
function keptLines(a, b) {
  var kept = [];
  for (var j = 0; j < b.length; j++) kept.push(-1);
  var head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) { kept[head] = head; head++; }
  var endA = a.length;
  var endB = b.length;
  while (endA > head && endB > head && a[endA - 1] === b[endB - 1]) { endA--; endB--; kept[endB] = endA; }
  var pairs = commonLinePairs(a.slice(head, endA), b.slice(head, endB), LINE_DIFF_LIMIT) || [];
  pairs.forEach(function (p) { kept[head + p[1]] = head + p[0]; });
  return kept;
}

// A run of changed lines: the text as it was (`was`, its ends in `wasEnds`) and as it is now
// (`now`, "\n" for each end). An end within the part both share at their start or at their end is
// the end that stood there; one in between is new.
function changedRun(was, wasEnds, now, usual) {
  var p = 0;
  var shortest = Math.min(was.length, now.length);
  while (p < shortest && was.charCodeAt(p) === now.charCodeAt(p)) p++;
  var s = 0;
  while (s < shortest - p && was.charCodeAt(was.length - 1 - s) === now.charCodeAt(now.length - 1 - s)) s++;
  var breaks = 0;
  for (var q = 0; q < now.length; q++) if (now.charCodeAt(q) === 10) breaks++;
  var out = '';
  var fromStart = 0;
  for (var i = 0; i < now.length; i++) {
    var c = now.charAt(i);
    if (c !== '\n') { out += c; continue; }
    var fromEnd = breaks - 1 - fromStart;
    if (i < p) out += wasEnds[fromStart];
    else if (i >= now.length - s) out += wasEnds[wasEnds.length - 1 - fromEnd];
    else out += usual;
    fromStart++;
  }
  return out;
}

// The text to store after `original` was shown in a text area and `edited` came back: equal to
// `original` when nothing was changed; a line that stays keeps its end, as do the ends the user's
// change did not reach; a line end the user made takes the end the text uses most.
function keptLineEnds(original, edited) {
  var was = linesOf(original);
  if (edited === was.lines.join('\n')) return original;
  var now = edited.split('\n');
  var last = was.lines.length - 1;
  var usual = usualLineEnd(was.ends);
  var kept = keptLines(was.lines, now);
  var out = '';
  var i = 0;
  var j = 0;
  while (j < now.length) {
    var endOfText = j === now.length - 1;
    if (kept[j] >= 0) {
      i = kept[j];
      out += now[j] + (endOfText ? '' : i < last ? was.ends[i] : usual);
      i++;
      j++;
      continue;
    }
    // Lines j..j1-1 are new; lines i..i1-1 of the original were there.
    var j1 = j;
    while (j1 < now.length && kept[j1] < 0) j1++;
    var i1 = j1 < now.length ? kept[j1] : was.lines.length;
    var wasText = '';
    var wasEnds = [];
    for (var k = i; k < i1; k++) {
      wasText += was.lines[k];
      if (was.ends[k]) { wasText += '\n'; wasEnds.push(was.ends[k]); }
    }
    var nowText = now.slice(j, j1).join('\n') + (j1 < now.length ? '\n' : '');
    out += changedRun(wasText, wasEnds, nowText, usual);
    i = i1;
    j = j1;
  }
  return out;
}
