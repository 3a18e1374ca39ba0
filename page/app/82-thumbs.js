// Thumbnails of raster images in the list: fetched as their rows come near the visible part, two
// at a time, at most 400 per opened archive.

var THUMB_PARALLEL = 2;
var THUMB_LIMIT = 400;
var THUMB_MARGIN = '240px 0px 240px 0px';

var TH = {
  cache: new Map(),    // archive index -> data URL or "none"
  tried: new Set(),
  queue: [],
  requested: 0,
  inFlight: 0,
  observer: null,
  observed: new Set(),
  gen: 0,              // bumped when the archive changes: older answers are dropped
  sweepQueued: false
};

function thumbObserver() {
  if (!TH.observer && typeof IntersectionObserver === 'function') {
    TH.observer = new IntersectionObserver(onThumbsVisible, { root: listEl(), rootMargin: THUMB_MARGIN });
  }
  return TH.observer;
}

function onThumbsVisible(records) {
  records.forEach(function (rec) {
    if (!rec.isIntersecting) return;
    var el = rec.target;
    stopObserving(el);
    var index = Number(el.dataset.thumb);
    if (!TH.tried.has(index)) {
      TH.tried.add(index);
      TH.queue.push(index);
    }
  });
  pumpThumbs();
}

function stopObserving(el) {
  if (TH.observer) TH.observer.unobserve(el);
  TH.observed.delete(el);
}

// Rows the virtual list removed are no longer watched.
function sweepRemovedThumbs() {
  TH.sweepQueued = false;
  TH.observed.forEach(function (el) { if (!el.isConnected) stopObserving(el); });
}

function applyThumb(el, url) {
  if (el.querySelector('img')) return;
  var img = document.createElement('img');
  img.alt = '';
  img.draggable = false;
  img.src = url;
  el.appendChild(img);
  el.classList.add('has-thumb');
}

// The icon of a list row, keyed by its archive index; null when the row gets no thumbnail.
function thumbFor(item) {
  var e = item && item.e;
  if (!e || e.src || !(e.i >= 0)) return null;
  var index = e.i;
  var el = document.createElement('span');
  el.className = 'qv-thumb';
  el.dataset.thumb = String(index);
  el.appendChild(icon('image'));
  var cached = TH.cache.get(index);
  if (cached && cached !== 'none') {
    applyThumb(el, cached);
  } else if (!cached && !TH.tried.has(index)) {
    var observer = thumbObserver();
    if (observer) {
      observer.observe(el);
      TH.observed.add(el);
    }
    if (!TH.sweepQueued) {
      TH.sweepQueued = true;
      Promise.resolve().then(sweepRemovedThumbs);
    }
  }
  return el;
}

function pumpThumbs() {
  while (TH.inFlight < THUMB_PARALLEL && TH.queue.length && TH.requested < THUMB_LIMIT) {
    requestThumb(TH.queue.shift());
  }
}

function requestThumb(index) {
  var gen = TH.gen;
  TH.inFlight++;
  TH.requested++;
  var finish = function (value) {
    TH.inFlight--;
    if (gen === TH.gen) {
      TH.cache.set(index, value);
      if (value !== 'none') {
        document.querySelectorAll('#qv-list-body .qv-thumb[data-thumb="' + index + '"]').forEach(function (el) {
          applyThumb(el, value);
        });
      }
    }
    pumpThumbs();
  };
  ipc('thumbnail', { index: index }).then(function (r) {
    var thumb = r && r.thumb;
    var url = thumb && typeof thumb.data === 'string' && thumb.data
      ? safeImageUrl('data:image/' + (thumb.mime || 'png') + ';base64,' + thumb.data) : null;
    finish(url || 'none');
  }, function () { finish('none'); });
}

// Opening, closing or rewriting an archive starts afresh.
function resetThumbs() {
  TH.gen++;
  TH.cache = new Map();
  TH.tried = new Set();
  TH.queue = [];
  TH.requested = 0;
  if (TH.observer) TH.observer.disconnect();
  TH.observed = new Set();
}
