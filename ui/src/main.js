// Entry of the launcher page: installs the input guards at once, then, when the document
// has been parsed, brings the window up and wires every control in start-up order.
import './style.css';
import { appWindow, listen } from './bridge.js';
import { installInputGuards } from './keys.js';
import { wireArticleDialog, wireErrorDialog, wireSettingsDialog } from './dialogs.js';
import { FillFields, loadSettingsFields, wireSettingsFields } from './settings.js';
import { handleComplete, handleProgress, resetProgressMemory, setBothBars, BarMotion } from './progress.js';
import { resetRuns, runUpdateCheck, showStoredTimes, wirePlay, wireRunButtons } from './runs.js';
import { loadNews, wireRefreshButton } from './news.js';
import { wireSocialLinks } from './links.js';
import { startBackgroundVideo } from './video.js';

export const FIRST_CHECK_DELAY_MS = 100;

installInputGuards();

// The web font's style sheet loads as "print" so that it never blocks; once it has arrived
// it applies to every medium. (An inline load handler would be refused by the page's policy.)
function applyWebFont() {
  const link = document.getElementById('web-font');
  if (!link) return;
  if (link.sheet) link.media = 'all';
  else link.addEventListener('load', () => (link.media = 'all'), { once: true });
}
applyWebFont();

function showWindow() {
  // Centred before shown, so the window is never seen elsewhere first; if either step
  // fails, showing it anywhere beats staying invisible.
  appWindow
    .center()
    .then(() => appWindow.show())
    .catch(() => appWindow.show().catch(() => {}));
}

function start() {
  showWindow();

  document.getElementById('titlebar-minimize').addEventListener('click', () => appWindow.minimize().catch(() => {}));
  document.getElementById('titlebar-close').addEventListener('click', () => appWindow.close().catch(() => {}));

  showStoredTimes();

  wireErrorDialog();
  wireSettingsDialog();
  wireSettingsFields();
  loadSettingsFields(FillFields.StoredOnly);

  wirePlay();
  resetRuns();

  listen('download-progress', (event) => handleProgress(event?.payload)).catch(() => {});
  listen('download-complete', (event) => handleComplete(event?.payload)).catch(() => {});

  wireRunButtons();
  wireArticleDialog();
  wireSocialLinks();

  loadNews();
  wireRefreshButton();

  startBackgroundVideo();

  resetProgressMemory();
  setBothBars(0, BarMotion.Animated);

  requestAnimationFrame(() => setTimeout(runUpdateCheck, FIRST_CHECK_DELAY_MS));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
