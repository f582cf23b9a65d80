// Document-wide input guards installed as soon as the script loads: no context menu,
// and none of the browser's developer, reload and view-source shortcuts.

const CTRL_SHIFT_KEYS = new Set(['I', 'J', 'C']);
// "U" arrives with Shift or Caps Lock on; the lower-case press is the same shortcut.
const CTRL_KEYS = new Set(['r', 'U', 'u']);

/** Whether a key press is one of the filtered shortcuts (the key value compared exactly). */
export function isFilteredKey(event) {
  if (event.key === 'F12') return true;
  const command = event.ctrlKey || event.metaKey;
  if (!command) return false;
  if (CTRL_KEYS.has(event.key)) return true;
  return event.shiftKey && CTRL_SHIFT_KEYS.has(event.key);
}

export function installInputGuards() {
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  document.addEventListener('keydown', (event) => {
    if (isFilteredKey(event)) event.preventDefault();
  });
}
