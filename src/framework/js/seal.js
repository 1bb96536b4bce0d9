// Injected after every other page script of the framework: the page API is
// complete now, and its objects become read-only before any page script runs,
// so that no script of the page can put its own function where another part
// of the page, or the framework, expects the shell's.
(function () {
  'use strict';
  const shell = window.TavroShell;
  if (!shell || Object.isFrozen(shell)) return;
  for (const part of Object.values(shell)) {
    if (part !== null && typeof part === 'object') Object.freeze(part);
  }
  Object.freeze(shell);
})();
