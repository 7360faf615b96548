// Opening addresses and files in other programs, as the shell offers it to pages. No page window is granted these
// operations: the program uses the facility from its own code only, so a page calling one gets the refusal.
(() => {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell) return;
  const ns = {};
  for (const command of ['open_url', 'open_path', 'reveal_item_in_dir']) {
    const method = command.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
    ns[method] = (args) => shell.core.invoke('plugin:opener|' + command, args);
  }
  Object.defineProperty(shell, 'opener', { value: Object.freeze(ns), enumerable: true });
})();
