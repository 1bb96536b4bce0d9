// The process plug-in's page API.
(function () {
  'use strict';
  const shell = window.TavroShell;
  if (!shell || shell.process) return;
  shell.process = {
    exit: (code = 0) => shell.core.invoke('plugin:process|exit', { code }),
    relaunch: () => shell.core.invoke('plugin:process|restart', {}),
  };
})();
