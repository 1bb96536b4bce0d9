// The command bridge and the event bus, injected at document start into every
// frame of the main window. A call goes to the shell as a message of the
// shell's extension in this content process, which names the calling frame's
// origin from the engine's own record of the frame; that origin is what the
// shell's access check judges. A call the extension cannot carry (a frame
// without an origin of its own, arguments too large for a message) is a POST
// to the bridge scheme instead, which the engine stamps with the calling
// frame's origin. The plug-ins' scripts add their parts to the namespace, and
// seal.js, injected last, freezes it before any page script runs.
(function () {
  'use strict';
  if (window.TavroShell) return;

  const endpoint = 'tavro-ipc://localhost/';
  const parseJson = JSON.parse;
  const handlers = new Map();
  // Events that arrive for a listener whose registration answer has not been
  // processed yet are held back briefly instead of being lost.
  const early = new Map();

  // The shell's extension in this content process can carry large base64
  // arguments decoded, beside the call, instead of as text inside it. Its
  // function is taken off the window before any page script runs.
  const handOver = typeof window.__tavroHandOver === 'function' ? window.__tavroHandOver : null;
  delete window.__tavroHandOver;
  const handOverFrom = 1 << 20;

  // The extension's function for sending a call as a message, taken off the
  // window like the hand-over function.
  const invokeByMessage =
    typeof window.__tavroInvoke === 'function' ? window.__tavroInvoke : null;
  delete window.__tavroInvoke;
  // The key of this document that the extension asks of every request to the
  // bridge scheme: a request without it never leaves the content process.
  const requestKey =
    invokeByMessage && typeof invokeByMessage.key === 'string' ? invokeByMessage.key : '';

  // The value of an answer's JSON text; text that is not JSON stays text.
  function answerValue(text) {
    if (!text) return null;
    try {
      return parseJson(text);
    } catch {
      return text;
    }
  }

  // An answer arrives from the extension's native code, outside any task of
  // the page's event loop, and the engine runs promise reactions only when a
  // task ends: left alone, the caller would go on only with whatever task
  // comes next (a timer, a paint), often many milliseconds later. A timer of
  // no delay is such a task, at once, while the page is shown; the engine
  // may hold back timers of a hidden page (the window starts hidden), and
  // there a message to a port of our own makes the task instead, which costs
  // more since it travels through another process of the engine. One task
  // is enough for every answer that arrived before it runs. What this uses
  // is taken now, before a page script could replace it.
  const setTimer = window.setTimeout.bind(window);
  const visibility = Object.getOwnPropertyDescriptor(Document.prototype, 'visibilityState').get;
  const shown = () => visibility.call(document) === 'visible';
  const wake = new MessageChannel();
  let waking = false;
  function woken() {
    waking = false;
  }
  wake.port1.onmessage = woken;
  function wakeUp() {
    if (waking) return;
    waking = true;
    if (shown()) {
      setTimer(woken, 0);
    } else {
      wake.port2.postMessage(null);
    }
  }

  // The call as a message, or null when the extension cannot carry it.
  function sendAsMessage(cmd, query, body) {
    if (!invokeByMessage || typeof cmd !== 'string') return null;
    let settle;
    const answered = new Promise((resolve, reject) => {
      settle = { resolve, reject };
    });
    let taken = false;
    try {
      taken = invokeByMessage(cmd, query, body, (resolved, text) => {
        if (resolved === null) {
          settle.reject('the shell did not answer: ' + text);
        } else if (resolved) {
          settle.resolve(answerValue(text));
        } else {
          settle.reject(answerValue(text));
        }
        wakeUp();
      });
    } catch {
      taken = false;
    }
    return taken === true ? answered : null;
  }

  function largeStrings(args) {
    if (!handOver || args === null || typeof args !== 'object' || Array.isArray(args)) return [];
    return Object.keys(args).filter(
      (key) => typeof args[key] === 'string' && args[key].length >= handOverFrom,
    );
  }

  // The arguments still to go as text, and "<name>:<key>" for each one handed
  // over. Text that is not canonical base64 stays in the arguments.
  async function handOverLarge(args, keys) {
    const rest = { ...args };
    const handed = [];
    for (const key of keys) {
      const name = await new Promise((resolve) => {
        try {
          handOver(rest[key], resolve);
        } catch {
          resolve(null);
        }
      });
      if (!name) continue;
      delete rest[key];
      handed.push(name + ':' + key);
    }
    return { rest, handed };
  }

  function send(cmd, args, handed) {
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    const query = handed.map((ref) => 'handover=' + encodeURIComponent(ref)).join('&');
    const asMessage = sendAsMessage(cmd, query, body);
    if (asMessage) return asMessage;
    const keyed = ['document=' + encodeURIComponent(requestKey)];
    if (query) keyed.push(query);
    return fetch(endpoint + encodeURIComponent(cmd) + '?' + keyed.join('&'), {
      method: 'POST',
      body,
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
      cache: 'no-store',
      credentials: 'omit',
    }).then(
      async (response) => {
        const value = answerValue(await response.text());
        if (response.ok) return value;
        throw value;
      },
      (error) => {
        throw 'the shell did not answer: ' + String((error && error.message) || error);
      },
    );
  }

  function invoke(cmd, args) {
    const keys = largeStrings(args);
    // Calls without large text go at once, so they reach the shell in order.
    if (keys.length === 0) return send(cmd, args, []);
    return handOverLarge(args, keys).then(({ rest, handed }) => send(cmd, rest, handed));
  }

  // The desktop may fail to show a notification the engine let the page
  // make, and the engine cannot tell the page. The shell then names it
  // (title, body, tag) to every document of the page, and the document that
  // made it fires its error event, as the engine does for one it may not
  // show. The constructor is wrapped before any page script runs, with the
  // functions it uses taken now.
  const notificationFailed = (() => {
    const Native = window.Notification;
    if (typeof Native !== 'function') return () => {};
    const construct = Reflect.construct;
    const apply = Reflect.apply;
    const addListener = EventTarget.prototype.addEventListener;
    const dispatch = EventTarget.prototype.dispatchEvent;
    const NativeEvent = Event;
    const read = (name) => {
      const property = Object.getOwnPropertyDescriptor(Native.prototype, name);
      return property && property.get;
    };
    const [title, body, tag] = ['title', 'body', 'tag'].map(read);
    if (!title || !body || !tag) return () => {};
    const startsWith = String.prototype.startsWith;
    // The shell names a notification with long texts by their beginnings.
    const same = (value, named, whole) =>
      typeof named === 'string' && (whole ? value === named : apply(startsWith, value, [named]));
    // Shown and neither closed nor failed yet, oldest first; a page that
    // never closes them keeps only the latest.
    const live = new Set();
    window.Notification = new Proxy(Native, {
      construct(target, args, newTarget) {
        const made = construct(target, args, newTarget);
        live.add(made);
        if (live.size > 256) live.delete(live.values().next().value);
        const forget = () => live.delete(made);
        apply(addListener, made, ['close', forget]);
        apply(addListener, made, ['error', forget]);
        return made;
      },
    });
    return (which) => {
      if (!which || typeof which !== 'object') return;
      const whole = which.whole !== false;
      for (const made of live) {
        if (same(apply(title, made, []), which.title, whole) &&
            same(apply(body, made, []), which.body, whole) &&
            same(apply(tag, made, []), which.tag, whole)) {
          live.delete(made);
          apply(dispatch, made, [new NativeEvent('error')]);
          return;
        }
      }
    };
  })();
  const notificationFailedListener = -1;

  // Called by the shell's extension with the events of this document's
  // listeners. The payload comes as JSON text, so that it arrives as exactly
  // the value that was sent.
  function deliver(id, event, payloadText) {
    if (id === notificationFailedListener) {
      notificationFailed(parseJson(payloadText));
      return;
    }
    // Like an answer, an event arrives outside any task of the page: what its
    // listener leaves to promises goes on when the task wakeUp makes ends.
    wakeUp();
    const message = { event, id, payload: parseJson(payloadText) };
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

  // The extension gives each document a key of its own and hands events only
  // to the document that listened under it, and only while its frame still
  // holds it. Like the hand-over function, the registration is taken off the
  // window before any page script runs, and it answers only its first call.
  const registerDocument =
    typeof window.__tavroEvents === 'function' ? window.__tavroEvents : null;
  delete window.__tavroEvents;
  const documentKey = (registerDocument && registerDocument(deliver)) || '';

  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      document: documentKey,
    });
    handlers.set(id, handler);
    const waiting = early.get(id);
    early.delete(id);
    if (waiting) waiting.forEach((message) => handler(message));
    return () => {
      handlers.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId: id, document: documentKey }).catch(
        () => {},
      );
    };
  }

  async function once(event, handler) {
    const unlisten = await listen(event, (message) => {
      unlisten();
      handler(message);
    });
    return unlisten;
  }

  // A channel lets a command report to the page while it runs. It travels
  // in the call's arguments as a marker; the shell keeps its messages until
  // this frame reads them, and each read answers with the messages as JSON
  // text, which is parsed here like every reply. Reading starts when the
  // channel is first handed to a command and stops when the shell says the
  // channel has ended (or can no longer be read).
  const channelMarker = '__TAVRO_CHANNEL__';
  // Taken now, before a page script could replace it.
  const randomValues = crypto.getRandomValues.bind(crypto);
  class Channel {
    #id;
    #reading = false;
    #ended = null;
    constructor(onmessage) {
      const bytes = randomValues(new Uint8Array(16));
      this.#id = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
    }
    get id() {
      return this.#id;
    }
    // Settles once the shell has said the channel ended and every message
    // before that has been handed to onmessage.
    get ended() {
      return this.#ended || Promise.resolve();
    }
    async #read() {
      for (;;) {
        let answer;
        try {
          answer = await invoke('plugin:__channel__|fetch', { id: this.#id });
        } catch {
          break;
        }
        for (const message of answer.messages) {
          try {
            this.onmessage(message);
          } catch (error) {
            setTimeout(() => {
              throw error;
            });
          }
        }
        if (answer.end) break;
      }
      // Handed to another command later, the channel is read again.
      this.#reading = false;
    }
    toJSON() {
      if (!this.#reading) {
        this.#reading = true;
        this.#ended = this.#read();
      }
      return { [channelMarker]: this.#id };
    }
  }

  // Files dropped from another program. The engine's drop event carries no
  // files; the shell's extension holds the ones the user dropped (see
  // kDropFunction), and this document's first listener of the engine's own
  // drop event makes them the event's files, items and types, as a browser
  // gives them. While files are dragged over the page, the drag events'
  // types hold "Files" too. What this uses is taken now, before any page
  // script could replace it.
  (() => {
    const dropped = typeof window.__tavroDrop === 'function' ? window.__tavroDrop : null;
    delete window.__tavroDrop;
    const NativeTransfer = window.DataTransfer;
    if (!dropped || typeof NativeTransfer !== 'function' || typeof DragEvent !== 'function') return;
    try {
      takeDrops(dropped, NativeTransfer);
    } catch {
      // An engine without what this needs gives the page the engine's drops.
    }
  })();

  function takeDrops(dropped, NativeTransfer) {
    const proto = NativeTransfer.prototype;
    const getter = (name) => {
      const property = Object.getOwnPropertyDescriptor(proto, name);
      return property && property.get;
    };
    const [files, items, types] = ['files', 'items', 'types'].map(getter);
    const transferOf = Object.getOwnPropertyDescriptor(DragEvent.prototype, 'dataTransfer');
    if (!files || !items || !types || !transferOf || !transferOf.get) return;
    const apply = Reflect.apply;
    const NativeFile = File;
    const addListener = EventTarget.prototype.addEventListener;
    const add = DataTransferItemList.prototype.add;
    const freeze = Object.freeze;
    // The engine's DataTransfer of a drop -> one of ours holding the files.
    const held = new WeakMap();
    // The engine's DataTransfer of a drag over the page -> that files are
    // being dragged.
    const dragging = new WeakSet();
    const watch = (kind, take) =>
      apply(addListener, window, [
        kind,
        (event) => {
          // Each event's own, which no script can set or replace.
          if (event.isTrusted !== true) return;
          const transfer = apply(transferOf.get, event, []);
          if (transfer) take(transfer);
        },
        true,
      ]);
    for (const kind of ['dragenter', 'dragover', 'dragleave']) {
      watch(kind, (transfer) => {
        if (dropped('types').length > 0) dragging.add(transfer);
      });
    }
    watch('drop', (transfer) => {
      const given = dropped('take');
      if (given.length === 0) return;
      const holder = new NativeTransfer();
      const list = apply(items, holder, []);
      for (const [name, type, lastModified, bytes] of given) {
        apply(add, list, [new NativeFile([bytes], name, { type, lastModified })]);
      }
      held.set(transfer, holder);
    });
    const replace = (name, get) =>
      Object.defineProperty(proto, name, {
        get,
        enumerable: true,
        configurable: true,
      });
    replace('files', function () {
      const holder = held.get(this);
      return apply(files, holder || this, []);
    });
    replace('items', function () {
      const holder = held.get(this);
      return apply(items, holder || this, []);
    });
    replace('types', function () {
      const own = apply(types, this, []);
      if (!held.has(this) && !dragging.has(this)) return own;
      return own.includes('Files') ? own : freeze(['Files', ...own]);
    });
  }

  const shell = {
    core: { invoke, Channel },
    event: {
      listen,
      once,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
      emitTo: (target, event, payload) =>
        invoke('plugin:event|emit_to', { target, event, payload }),
    },
  };
  Object.defineProperty(window, 'TavroShell', {
    value: shell,
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
