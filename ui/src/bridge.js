// The page's side of the bridge to the launcher's native shell (the protocol
// is described in docs/bridge.md). The page calls back-end commands and the
// window and URL operations through this module and listens to back-end
// events; nothing else in the page talks to the shell.

// The label of the page's window: the name events and permissions address it by.
const WINDOW_LABEL = 'main';

let nextCallId = 0;
const listeners = new Map(); // event name -> Set of handlers

function nativeHandler() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return handlers && handlers.launcher;
}

// A rejection carries the command's error text itself: the engine hands it
// over wrapped in an Error, the page wants the text unchanged.
function errorText(reason) {
  if (reason instanceof Error) return reason.message;
  return typeof reason === 'string' ? reason : String(reason);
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
  const message = JSON.stringify({ id: nextCallId, command, payload: args });
  let sent;
  try {
    sent = Promise.resolve(handler.postMessage(message));
  } catch (reason) {
    return Promise.reject(errorText(reason));
  }
  return sent.then(
    (reply) => (typeof reply === 'string' ? JSON.parse(reply) : reply === undefined ? null : reply),
    (reason) => {
      throw errorText(reason);
    },
  );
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
function emitFromNative(name, payload) {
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
    return Promise.reject(errorText(reason));
  }
  return Promise.resolve();
}

/** Sends an event to the listeners of one window, by its label ("main"). */
export function emitToWindow(target, eventName, payload) {
  if (target !== WINDOW_LABEL) return Promise.resolve();
  return emit(eventName, payload);
}

window.__launcherBridge = { emit: emitFromNative };
