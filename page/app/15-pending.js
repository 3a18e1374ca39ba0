// Screens that arrive in later parts answer with a notice until then. A later part that declares a
// function of the same name replaces the stand-in here (parts are joined in name order, and the
// last declaration of a name wins); remove the stand-in when its part lands.

function notBuilt() { toast('功能尚未实现', 'warn'); return Promise.resolve(false); }

// The update screen.
function checkUpdate() { return notBuilt(); }
