// QuarvelSplit: volume sizes and volume names. No dependencies; registers itself on the global object and exports itself where a
// module system is present.
(function (root, factory) {
  'use strict';
  var api = factory();
  root.QuarvelSplit = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  var KIB = 1024;
  var MIB = 1048576;
  var GIB = 1073741824;

  // Units are powers of 1,024; a bare number is in MB.
  var UNIT_BYTES = { k: KIB, kb: KIB, m: MIB, mb: MIB, g: GIB, gb: GIB };

  // The smallest volume the page accepts; the bridge refuses anything smaller with the same bound.
  var MIN_VOLUME_BYTES = 102400;

  // The bound of the engine's own "name (n).ext" search.
  var MAX_CANDIDATES = 9999;

  var SIZE_PATTERN = /^(\d+(?:\.\d+)?)\s*(k|kb|m|mb|g|gb)?$/i;

  function parseSizeBytes(value, allowZero) {
    var text;
    if (typeof value === 'number') {
      if (!isFinite(value)) return null;
      text = String(value);
    } else if (typeof value === 'string') {
      text = value;
    } else {
      return null;
    }
    text = text.trim();
    if (!text) return null;
    var m = SIZE_PATTERN.exec(text);
    if (!m) return null;
    var unit = m[2] ? UNIT_BYTES[m[2].toLowerCase()] : MIB;
    var bytes = Math.round(Number(m[1]) * unit);
    if (!Number.isSafeInteger(bytes)) return null;
    if (allowZero && bytes === 0) return 0;
    return bytes < MIN_VOLUME_BYTES ? null : bytes;
  }

  // A size no unit divides is written in kibibytes with its exact decimals (b / 1,024 always has a
  // finite decimal form), so that parsing the text gives back the same byte count.
  function formatSizeBytes(bytes) {
    var b = Number(bytes);
    if (!isFinite(b) || b <= 0) return '0';
    b = Math.round(b);
    if (b <= 0) return '0';
    var units = [[GIB, 'G'], [MIB, 'M'], [KIB, 'K']];
    for (var k = 0; k < units.length; k++) {
      if (units[k][0] <= b && b % units[k][0] === 0) return b / units[k][0] + units[k][1];
    }
    return b / KIB + 'K';
  }

  // The engine removes the base file once it has cut it into volumes, and leaves an archive smaller
  // than one volume whole.
  function firstPartPath(out, volumeBytes, baseStillExists) {
    return volumeBytes > 0 && !baseStillExists ? out + '.001' : out;
  }

  // A volume save writes the ".001" and a plain save clears old volumes of the same name, so a save
  // must not silently replace either.
  function conflictTargets(out) {
    return [out, out + '.001'];
  }

  function uniqueCandidates(out, limit) {
    var s = String(out === undefined || out === null ? '' : out);
    var n = Number.isInteger(limit) && limit > 0 ? limit : MAX_CANDIDATES;
    var cut = s.lastIndexOf('/') + 1;
    var folder = s.slice(0, cut);
    var name = s.slice(cut);
    var dot = name.lastIndexOf('.');
    var stem = dot > 0 ? name.slice(0, dot) : name;
    var ext = dot > 0 ? name.slice(dot) : '';
    var list = [];
    for (var k = 1; k <= n; k++) list.push(folder + stem + ' (' + k + ')' + ext);
    return list;
  }

  function isVolumePartName(name) {
    var s = String(name === undefined || name === null ? '' : name);
    s = s.slice(s.lastIndexOf('/') + 1);
    var dot = s.lastIndexOf('.');
    if (dot <= 0) return false;
    return /^\d{3,}$/.test(s.slice(dot + 1));
  }

  function splitPartName(base, index) {
    var n = Number.isInteger(index) && index > 0 ? index : 1;
    var digits = String(n);
    while (digits.length < 3) digits = '0' + digits;
    return base + '.' + digits;
  }

  function positive(v) { return typeof v === 'number' && isFinite(v) && v > 0; }

  function partCount(size, volume) {
    if (!positive(size) || !positive(volume)) return 0;
    return Math.ceil(size / volume);
  }

  function splitTargets(base, count) {
    if (!Number.isInteger(count) || count <= 0) return [];
    var list = [];
    for (var k = 1; k <= count; k++) list.push(splitPartName(base, k));
    return list;
  }

  return {
    UNIT_BYTES: UNIT_BYTES,
    MIN_VOLUME_BYTES: MIN_VOLUME_BYTES,
    parseSizeBytes: parseSizeBytes,
    formatSizeBytes: formatSizeBytes,
    firstPartPath: firstPartPath,
    conflictTargets: conflictTargets,
    uniqueCandidates: uniqueCandidates,
    isVolumePartName: isVolumePartName,
    splitPartName: splitPartName,
    partCount: partCount,
    splitTargets: splitTargets
  };
});
