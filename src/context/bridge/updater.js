// The self-updater, as the shell offers it to pages. No page window is granted these
// operations: the program uses the facility from its own code only, so a page calling one gets the refusal.
(() => {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell) return;
  const ns = {};
  for (const command of ['check', 'download', 'install', 'download_and_install']) {
    const method = command.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
    ns[method] = (args) => shell.core.invoke('plugin:updater|' + command, args);
  }
  Object.defineProperty(shell, 'updater', { value: Object.freeze(ns), enumerable: true });
})();
