// Screens that arrive in later parts answer with a notice until then. A later part that declares a
// function of the same name replaces the stand-in here (parts are joined in name order, and the
// last declaration of a name wins); remove the stand-in when its part lands.

function notBuilt() { toast('功能尚未实现', 'warn'); return Promise.resolve(false); }

// Extraction and testing.
function doExtract() { return notBuilt(); }
function doExtractQuick() { return notBuilt(); }
function doTest() { return notBuilt(); }
// Saving and the new-archive dialog.
function saveDoc() { return notBuilt(); }
function saveVirtualDoc() { return notBuilt(); }
function newArchiveDialogOpen() { return false; }
function newArchiveDialogAdd() {}
function renameOutputInline() { return notBuilt(); }
// Split sizes and volumes.
function openSplitDialog() { return notBuilt(); }
// Batch queue.
function batchExtract() { return notBuilt(); }
function batchTest() { return notBuilt(); }
function pickBatchArchives() { return notBuilt(); }
// Preview pane and thumbnails.
function setPaneOpen() { return notBuilt(); }
function paneIsOpen() { return false; }
function doPreview() { return notBuilt(); }
function refreshPreview() {}
function resetThumbs() {}
function thumbFor() { return null; }
function editingPreviewText() { return false; }
// Archive tools.
function openProperties() { return notBuilt(); }
function doReveal() { return notBuilt(); }
function doOpenExternal() { return notBuilt(); }
function openCompare() { return notBuilt(); }
function openConvert() { return notBuilt(); }
function openRepair() { return notBuilt(); }
function openSfx() { return notBuilt(); }
function encodingMenuItems() { return [{ label: '功能尚未实现', disabled: true }]; }
function openEncodingMenu() { return notBuilt(); }
// Update screen.
function checkUpdate() { return notBuilt(); }
