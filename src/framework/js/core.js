// The command bridge and the event bus, injected at document start into every
// frame of the main window. A call is a POST to the bridge scheme; the engine
// stamps it with the calling frame's origin, which is what the shell's access
// check judges.
(function () {
  'use strict';
  if (window.TavroShell) return;

  const endpoint = 'tavro-ipc://localhost/';
  const handlers = new Map();
  // Events that arrive for a listener whose registration answer has not been
  // processed yet are held back briefly instead of being lost.
  const early = new Map();

  function invoke(cmd, args) {
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return fetch(endpoint + encodeURIComponent(cmd), {
      method: 'POST',
      body,
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
      cache: 'no-store',
      credentials: 'omit',
    }).then(
      async (response) => {
        const text = await response.text();
        let value = null;
        if (text) {
          try {
            value = JSON.parse(text);
          } catch {
            value = text;
          }
        }
        if (response.ok) return value;
        throw value;
      },
      (error) => {
        throw 'the shell did not answer: ' + String((error && error.message) || error);
      },
    );
  }

  function deliver(id, message) {
    const handler = handlers.get(id);
    if (handler) {
      handler(message);
      return;
    }
    const queue = early.get(id) || [];
    if (queue.length < 64) queue.push(message);
    early.set(id, queue);
    setTimeout(() => early.delete(id), 5000);
  }

  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', { event, target: { kind: 'Any' } });
    handlers.set(id, handler);
    const waiting = early.get(id);
    early.delete(id);
    if (waiting) waiting.forEach((message) => handler(message));
    return () => {
      handlers.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  async function once(event, handler) {
    const unlisten = await listen(event, (message) => {
      unlisten();
      handler(message);
    });
    return unlisten;
  }

  const shell = {
    core: { invoke },
    event: {
      listen,
      once,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
      emitTo: (target, event, payload) =>
        invoke('plugin:event|emit_to', { target, event, payload }),
    },
    __deliver: deliver,
  };
  Object.defineProperty(window, 'TavroShell', {
    value: shell,
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
