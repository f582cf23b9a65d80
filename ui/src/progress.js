// The download panel's figures, its two bars and its note on a replaced launcher: applies
// "download-progress" and "download-complete" events, and resets the panel at the start of
// each run.
// Used by the runs (start, completion) and by the event subscriptions of start-up.
import { errorText, formatBytes, formatFileLine, formatSpeed, formatTimeRemaining } from './format.js';
import { showError } from './dialogs.js';

// Memory of the current run: the overall bar never moves backwards, and a rising file
// index starts the current-file bar again from 0.
let shownOverallPercent = 0;
let lastFileIndex = -1;

export const BarMotion = Object.freeze({ Animated: 'animated', Instant: 'instant' });

const overallBar = () => document.getElementById('overall-progress');
const currentBar = () => document.getElementById('current-progress');

export function resetProgressMemory() {
  shownOverallPercent = 0;
  lastFileIndex = -1;
}

/** Sets a bar's fill to `value` percent (clamped, unrounded) and its accessible value (rounded). */
export function setBar(bar, value, motion = BarMotion.Animated) {
  const clamped = Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
  const fill = bar.querySelector('.progress-fill');
  if (motion === BarMotion.Instant) {
    // Without its transition for two frames, so the jump is drawn at once rather than eased.
    fill.style.transition = 'none';
    fill.style.width = `${clamped}%`;
    requestAnimationFrame(() => requestAnimationFrame(() => fill.style.removeProperty('transition')));
  } else {
    fill.style.width = `${clamped}%`;
  }
  bar.setAttribute('aria-valuenow', String(Math.round(clamped)));
}

export function setBothBars(value, motion = BarMotion.Animated) {
  setBar(overallBar(), value, motion);
  setBar(currentBar(), value, motion);
}

/** Writes the five figures; without a payload the idle texts. */
export function renderProgress(payload) {
  const text = (id, value) => {
    document.getElementById(id).textContent = value;
  };
  if (!payload) {
    text('percent-number', '0');
    text('download-size', '0 MB / 0 MB');
    text('download-time-remaining', '--:--');
    text('download-speed', '0 KB/s');
    text('download-file', '[0/0] Ready');
    return;
  }
  text('percent-number', String(Math.round(payload.overallPercent ?? 0)));
  text('download-size', `${formatBytes(payload.totalBytesDownloaded ?? 0)} / ${formatBytes(payload.totalBytesToDownload ?? 0)}`);
  text('download-speed', formatSpeed(payload.speedBytesPerSec));
  text(
    'download-time-remaining',
    formatTimeRemaining(payload.totalBytesToDownload, payload.totalBytesDownloaded, payload.speedBytesPerSec),
  );
  text('download-file', formatFileLine(payload.currentFileIndex, payload.totalFiles, payload.currentFilePath));
}

/** One "download-progress" event, in whatever state the page is. */
export function handleProgress(payload) {
  if (!payload) return;
  const totalFiles = payload.totalFiles ?? 0;
  const index = payload.currentFileIndex ?? 0;

  const candidate = totalFiles > 0 ? (payload.overallPercent ?? 0) : 0;
  shownOverallPercent = Math.max(shownOverallPercent, candidate);

  const startsNewFile = index > lastFileIndex;
  if (startsNewFile) lastFileIndex = index;

  let currentValue = 0;
  const fileTotal = payload.currentFileTotal;
  if (typeof fileTotal === 'number' && fileTotal > 0) currentValue = ((payload.currentFileBytes ?? 0) / fileTotal) * 100;
  else if (totalFiles > 0) currentValue = (index / totalFiles) * 100;

  setBar(overallBar(), shownOverallPercent, BarMotion.Animated);
  if (startsNewFile) setBar(currentBar(), 0, BarMotion.Instant);
  else setBar(currentBar(), currentValue, BarMotion.Animated);
  renderProgress(payload);
}

/** Both bars full and "100"; the other figures keep their last values. */
export function showComplete() {
  setBothBars(100);
  document.getElementById('percent-number').textContent = '100';
}

/**
 * One "download-complete" event: full bars on success, and when the run replaced the
 * launcher's own file the note that a restart uses the new one (it stays until then); a
 * failure other than "cancelled" is shown.
 */
export function handleComplete(payload) {
  if (!payload) return;
  if (payload.success === true) {
    showComplete();
    if (payload.launcherUpdated === true) document.getElementById('launcher-updated-note').hidden = false;
    return;
  }
  if (payload.success !== false) return;
  const error = payload.error;
  if (typeof error === 'string' && error !== '' && error !== 'cancelled') showError(errorText(error));
}
