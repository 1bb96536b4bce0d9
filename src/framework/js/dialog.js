// Page side of the dialog plug-in: the page's alert and confirm go to native
// dialogs of the shell instead of the web view's own.
(() => {
  "use strict";
  const shell = window.TavroShell;
  // Without the bridge the engine's own alert and confirm stay; a second
  // injection finds the namespace already there and changes nothing.
  if (!shell || shell.dialog) return;

  function invoke(cmd, args) {
    return new Promise((resolve) => resolve(shell.core.invoke(cmd, args)));
  }

  // options: { title, kind } where kind is "info", "warning" or "error".
  function message(text, options = {}) {
    const args = { message: String(text) };
    if (options.title !== undefined) args.title = String(options.title);
    if (options.kind !== undefined) args.kind = String(options.kind);
    return invoke("plugin:dialog|message", args);
  }

  // The native box is shown by the shell; alert returns at once, as a page
  // cannot be blocked while it is open. alert() without an argument shows an
  // empty box, alert(undefined) shows "undefined", as in a browser.
  window.alert = function alert(...args) {
    message(args.length > 0 ? args[0] : "").catch(() => {});
  };

  // A page cannot wait synchronously for a native answer, so confirm returns a
  // promise of it. A refusal by the shell rejects that promise, so that the
  // page cannot mistake it for the user's "no".
  window.confirm = async function confirm(...args) {
    return invoke("plugin:dialog|confirm", {
      message: String(args.length > 0 ? args[0] : ""),
    });
  };

  shell.dialog = Object.freeze({ message });
})();
