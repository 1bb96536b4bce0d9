#include "framework/webview2/webview2_backend.h"

namespace tavro::fw::webview2 {

// Runs at the start of every document, before the page scripts, which take
// the two functions off the window. A call goes as a web message of this
// frame; the shell judges it by the frame the engine says sent it and
// answers that frame alone. Each document has a key of its own, which the
// shell hands events for it under.
const char kTransportScript[] = R"js((function () {
  'use strict';
  const webview = window.chrome && window.chrome.webview;
  if (!webview || typeof window.__tavroInvoke === 'function') return;
  const post = webview.postMessage.bind(webview);
  const listen = webview.addEventListener.bind(webview);
  const pending = new Map();
  let next = 1;
  let deliver = null;
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const key = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  listen('message', (event) => {
    const message = event.data;
    if (!message || typeof message !== 'object' || message.document !== key) return;
    if (message.kind === 'answer') {
      const done = pending.get(message.id);
      if (!done) return;
      pending.delete(message.id);
      done(message.resolved, message.text);
    } else if (message.kind === 'event' && deliver) {
      deliver(message.id, message.event, message.payload);
    }
  });
  function invoke(cmd, query, body, done) {
    const id = next++;
    pending.set(id, done);
    post({ kind: 'invoke', document: key, id, cmd, query, body });
    return true;
  }
  invoke.key = key;
  window.__tavroInvoke = invoke;
  window.__tavroEvents = function (handler) {
    deliver = handler;
    return key;
  };
})();
)js";

}  // namespace tavro::fw::webview2
