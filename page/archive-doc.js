// QuarvelDoc: the document model of a new or opened archive. No dependencies; registers itself on the global object and exports itself where a
// module system is present.
(function (root, factory) {
  'use strict';
  var api = factory();
  root.QuarvelDoc = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';
  return {};
});
