// The page's side of the bridge to the launcher's native shell (the protocol
// is described in docs/bridge.md). The page calls back-end commands and the
// window and URL operations through this module and listens to back-end
// events; nothing else in the page talks to the shell.

// The label of the page's window: the name events and permissions address it by.
const WINDOW_LABEL = 'main';

let nextCallId = 0;
const pendingCalls = new Map(); // call id -> { resolve, reject }
const listeners = new Map(); // event name -> Set of handlers

function nativeHandler() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return handlers && handlers.launcher;
}

/**
 * Calls a back-end command or a shell operation by name.
 * @param {string} command
 * @param {object} [args] named arguments, sent as the call's JSON payload
 * @returns {Promise<any>} the parsed JSON reply; rejects with the error text (a string)
 */
export function invoke(command, args = {}) {
  const handler = nativeHandler();
  if (!handler) return Promise.reject('The launcher window is not available');
  nextCallId += 1;
  const id = nextCallId;
  const message = JSON.stringify({ id, command, payload: args });
  return new Promise((resolve, reject) => {
    pendingCalls.set(id, { resolve, reject });
    try {
      handler.postMessage(message);
    } catch (reason) {
      pendingCalls.delete(id);
      reject(reason instanceof Error ? reason.message : String(reason));
    }
  });
}

// Native code answers call `id` by calling this: `ok` with the result's JSON
// text, otherwise with the error text. An answer to no waiting call (one the
// page did not make through invoke) is dropped.
function replyFromNative(id, ok, text) {
  const call = pendingCalls.get(id);
  if (!call) return;
  pendingCalls.delete(id);
  if (!ok) {
    call.reject(String(text));
    return;
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (_) {
    call.reject('Invalid reply to a bridge call');
    return;
  }
  call.resolve(value);
}

/**
 * Subscribes to a back-end event.
 * @param {string} eventName
 * @param {(event: {event: string, payload: any}) => void} handler
 * @returns {Promise<() => void>} resolves with the function that unsubscribes
 */
export function listen(eventName, handler) {
  let handlers = listeners.get(eventName);
  if (!handlers) {
    handlers = new Set();
    listeners.set(eventName, handlers);
  }
  // A wrapper per subscription, so the same function may listen twice.
  const subscription = (event) => handler(event);
  handlers.add(subscription);
  return Promise.resolve(() => {
    handlers.delete(subscription);
  });
}

// The page's own window: the four operations the page is granted.
export const appWindow = {
  center: () => invoke('window.center'),
  show: () => invoke('window.show'),
  minimize: () => invoke('window.minimize'),
  close: () => invoke('window.close'),
};

/** Opens an absolute http, https, mailto or tel address in the system's default handler. */
export function openUrl(url) {
  return invoke('opener.open_url', { url });
}

/** Shows the folder holding an absolute path (a file or a folder) in the system's file manager. */
export function showInFolder(path) {
  return invoke('opener.show_in_folder', { path });
}

function deliver(name, value) {
  const handlers = listeners.get(name);
  if (!handlers) return;
  for (const handler of Array.from(handlers)) {
    try {
      handler({ event: name, payload: value });
    } catch (reason) {
      // One failing listener must not keep the event from the others.
      setTimeout(() => {
        throw reason;
      });
    }
  }
}

// Native code delivers events by calling this with the event's name and its
// payload as JSON text. A payload that is not JSON text is handed on as it is.
function eventFromNative(name, payload) {
  let value = payload;
  if (typeof payload === 'string') {
    try {
      value = JSON.parse(payload);
    } catch (_) {
      value = payload;
    }
  }
  deliver(name, value);
}

// The page's own events. The back end listens to none, and the page's window
// is the only one, so they go straight to the page's listeners, with the
// payload passed through JSON as a native event's is.
function jsonCopy(payload) {
  const text = JSON.stringify(payload);
  return text === undefined ? null : JSON.parse(text);
}

/** Sends an event to every listener of its name. */
export function emit(eventName, payload) {
  try {
    deliver(eventName, jsonCopy(payload));
  } catch (reason) {
    return Promise.reject(reason instanceof Error ? reason.message : String(reason));
  }
  return Promise.resolve();
}

/** Sends an event to the listeners of one window, by its label ("main"). */
export function emitToWindow(target, eventName, payload) {
  if (target !== WINDOW_LABEL) return Promise.resolve();
  return emit(eventName, payload);
}

window.__launcherBridge = { reply: replyFromNative, event: eventFromNative };
