// Page side of the dialog plug-in: the page's alert goes to a native box of
// the shell instead of the web view's own.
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

  // The engine's own alert, taken before any page script could replace it:
  // where the shell refuses a page its box (a page the grants do not name,
  // such as the sign-in host's), the page still gets an alert. A refused
  // frame inside another page does not: its box would speak under the
  // window's name for a page that is not the one shown.
  const engineAlert = window.alert;
  const apply = Reflect.apply;
  const topLevel = window.top === window;

  // The native box is shown by the shell; alert returns at once, as a page
  // cannot be blocked while it is open. alert() without an argument shows an
  // empty box, alert(undefined) shows "undefined", as in a browser.
  window.alert = function alert(...args) {
    const text = String(args.length > 0 ? args[0] : "");
    message(text).catch(() => {
      if (topLevel) apply(engineAlert, window, [text]);
    });
  };

  // confirm stays the engine's own: it holds the page until the user has
  // answered and returns that answer, true or false, as in a browser. An
  // answer that came as a promise would read as "yes" in
  // `if (confirm(...))` before the user saw anything.

  shell.dialog = Object.freeze({ message });
})();
