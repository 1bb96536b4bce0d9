// The update plug-in's page API.
(function () {
  'use strict';
  const shell = window.TavroShell;
  if (!shell || shell.updater) return;
  shell.updater = {
    check: (options = {}) => shell.core.invoke('plugin:updater|check', options),
  };
})();
