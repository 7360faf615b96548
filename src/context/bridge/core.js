// The shell's script bridge. It defines __SHELL__ before the page's own scripts run. A call travels as JSON text
// in a DOM event to a relay that lives in a separate script world: only that relay can reach the program, and
// the program checks every call again against the calling window and page.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__SHELL__')) return;

  const CALL = 'nuvelo-shell:call';
  const REPLY = 'nuvelo-shell:reply';
  const pending = new Map();
  let nextId = 1;

  window.addEventListener(REPLY, (event) => {
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch (_) {
      return;
    }
    const entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    let answer;
    try {
      answer = JSON.parse(message.answer);
    } catch (_) {
      entry.reject('malformed answer from the shell');
      return;
    }
    // Errors are handed over as the plain text, so pages can show them as they are.
    if (answer.ok) entry.resolve(answer.value);
    else entry.reject(String(answer.error));
  });

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let payload;
      const id = nextId++;
      try {
        payload = JSON.stringify({ id, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) });
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent(CALL, { detail: payload }));
    });
  }

  // A namespace whose functions call the operations of one area: `innerSize()` calls "plugin:window|inner_size".
  function area(name, commands) {
    const ns = {};
    for (const command of commands) {
      const method = command.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
      ns[method] = (args) => invoke(`plugin:${name}|${command}`, args);
    }
    return Object.freeze(ns);
  }

  class LogicalSize {
    constructor(width, height) {
      this.type = 'Logical';
      this.width = width;
      this.height = height;
    }
    toPhysical(scaleFactor) {
      return new PhysicalSize(this.width * scaleFactor, this.height * scaleFactor);
    }
  }
  class PhysicalSize {
    constructor(width, height) {
      this.type = 'Physical';
      this.width = width;
      this.height = height;
    }
    toLogical(scaleFactor) {
      return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor);
    }
  }

  const windowCommands = [
    'title', 'label', 'scale_factor', 'inner_position', 'outer_position', 'inner_size', 'outer_size',
    'is_fullscreen', 'is_minimized', 'is_maximized', 'is_focused', 'is_decorated', 'is_resizable',
    'is_maximizable', 'is_minimizable', 'is_closable', 'is_visible', 'is_enabled', 'is_always_on_top',
    'current_monitor', 'primary_monitor', 'available_monitors', 'cursor_position', 'theme', 'toggle_maximize',
    'set_title', 'set_size', 'close', 'hide', 'show', 'minimize', 'maximize', 'unmaximize', 'set_focus',
  ];
  const currentWindow = area('window', windowCommands);

  const shell = {
    app: area('app', ['name', 'version', 'identifier', 'bundle_type', 'shell_version']),
    core: Object.freeze({ invoke }),
    dpi: Object.freeze({ LogicalSize, PhysicalSize }),
    event: area('event', ['emit', 'emit_to', 'listen', 'unlisten']),
    image: area('image', ['new', 'from_bytes', 'from_path', 'rgba', 'size']),
    menu: area('menu', ['new', 'append', 'prepend', 'insert', 'remove', 'items', 'popup', 'text', 'set_text']),
    mocks: Object.freeze({}),
    path: area('path', ['resolve_directory', 'resolve', 'normalize', 'join', 'dirname', 'extname', 'basename',
                        'is_absolute']),
    tray: area('tray', ['new', 'get_by_id', 'remove_by_id', 'set_tooltip', 'set_title', 'set_visible']),
    webview: area('webview', ['get_all_webviews', 'webview_position', 'webview_size']),
    webviewWindow: Object.freeze({ getCurrentWebviewWindow: () => currentWindow }),
    window: Object.freeze({ getCurrentWindow: () => currentWindow }),
  };
  Object.defineProperty(window, '__SHELL__', { value: shell, enumerable: false, configurable: false, writable: false });
})();
