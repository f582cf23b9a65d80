// Text rules of the page: sizes, speeds, relative times, remaining time, file names,
// HTML escaping and the text of a failure. Pure functions, used by the progress,
// news and run modules and tested on their own.

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

/** A byte count: "0 B", "1023 B", "1.50 KB", "1.00 MB", "5120.00 GB". */
export function formatBytes(n) {
  if (n >= GIB) return `${(n / GIB).toFixed(2)} GB`;
  if (n >= MIB) return `${(n / MIB).toFixed(2)} MB`;
  if (n >= KIB) return `${(n / KIB).toFixed(2)} KB`;
  return `${n} B`;
}

/** A transfer speed in bytes per second; no step above MB/s. A missing or non-finite speed reads as none. */
export function formatSpeed(n) {
  if (!Number.isFinite(n) || n <= 0) return '0 KB/s';
  if (n >= MIB) return `${(n / MIB).toFixed(2)} MB/s`;
  if (n >= KIB) return `${(n / KIB).toFixed(2)} KB/s`;
  return `${Math.round(n)} B/s`;
}

/** How long ago a stored ISO time was, relative to `now` (milliseconds since the epoch). */
export function formatRelativeTime(stored, now = Date.now()) {
  if (stored === null || stored === undefined || stored === '') return 'Never';
  const then = Date.parse(stored);
  if (Number.isNaN(then)) return 'Never';
  const seconds = Math.floor((now - then) / 1000);
  if (seconds < 60) return 'just now';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} hour${hours === 1 ? '' : 's'} ago`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days} day${days === 1 ? '' : 's'} ago`;
  return 'long ago';
}

/** Seconds left at the current speed, as "m:ss" (minutes neither padded nor capped). */
export function formatTimeRemaining(totalBytes, doneBytes, speedBytesPerSec) {
  let seconds = 0;
  if (Number.isFinite(speedBytesPerSec) && speedBytesPerSec > 0) {
    seconds = Math.max(0, Math.ceil(((totalBytes ?? 0) - (doneBytes ?? 0)) / speedBytesPerSec));
  }
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${String(seconds % 60).padStart(2, '0')}`;
}

/** The last component of a path separated by "\" or "/"; empty when there is none. */
export function fileName(path) {
  if (typeof path !== 'string') return '';
  // Cut at the last separator by position: a path may hold any character, line breaks included.
  return path.slice(Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/')) + 1);
}

/** The file line: "[index/total] name", with "Ready" when the path names no file. */
export function formatFileLine(index, total, path) {
  return `[${index ?? 0}/${total ?? 0}] ${fileName(path) || 'Ready'}`;
}

/** Text for element content, escaped exactly as a text node serialises: &, no-break space, < and >. */
export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/\u00a0/g, '&nbsp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

/** The one text of a failure: a text as it is (commands fail with texts), else its message. */
export function errorText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure.message === 'string' && failure.message !== '') return failure.message;
  return 'Unknown error';
}
