// The three dialogs: the error dialog (shown and hidden at once), and the settings and
// article dialogs, which fade in and out with the animation set's fadeIn / fadeOut
// (1 s, end state held; 1 ms under reduced motion). Used by start-up, the runs and the news.
import { FillFields, loadSettingsFields } from './settings.js';

const FADE_MS = 1000;
// Last resort if an engine never delivers the fade-out's end (a throttled hidden view).
const FADE_OUT_FALLBACK_MS = FADE_MS + 500;

const pendingHides = new WeakMap(); // overlay -> { onEnd, timer }

function clearPendingHide(overlay) {
  const pending = pendingHides.get(overlay);
  if (!pending) return;
  overlay.removeEventListener('animationend', pending.onEnd);
  clearTimeout(pending.timer);
  pendingHides.delete(overlay);
}

export function fadeInDialog(overlay) {
  clearPendingHide(overlay);
  overlay.classList.remove('fadeOut');
  overlay.classList.add('animated', 'fadeIn');
  overlay.hidden = false;
}

export function fadeOutDialog(overlay) {
  if (overlay.hidden) return;
  clearPendingHide(overlay);
  overlay.classList.remove('fadeIn');
  overlay.classList.add('animated', 'fadeOut');
  const hide = () => {
    clearPendingHide(overlay);
    overlay.hidden = true;
    overlay.classList.remove('fadeOut');
  };
  // Only the overlay's own fade ends it, not an animation of something inside it.
  const onEnd = (event) => {
    if (event.target === overlay) hide();
  };
  overlay.addEventListener('animationend', onEnd);
  pendingHides.set(overlay, { onEnd, timer: setTimeout(hide, FADE_OUT_FALLBACK_MS) });
}

const byId = (id) => document.getElementById(id);

/** Calls `close` for a click on the overlay itself, not on its panel. */
function closeOnBackdrop(overlay, close) {
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) close();
  });
}

export function showError(message) {
  byId('error-modal-message').textContent = message;
  byId('error-modal').hidden = false;
}

export function hideError() {
  byId('error-modal').hidden = true;
}

export function openSettings() {
  loadSettingsFields(FillFields.WithDefaults);
  fadeInDialog(byId('settings-modal'));
}

export function closeSettings() {
  fadeOutDialog(byId('settings-modal'));
}

export function wireErrorDialog() {
  byId('error-modal-close').addEventListener('click', hideError);
  byId('error-modal-ok').addEventListener('click', hideError);
  closeOnBackdrop(byId('error-modal'), hideError);
}

export function wireSettingsDialog() {
  byId('settings-btn').addEventListener('click', openSettings);
  byId('settings-modal-close').addEventListener('click', closeSettings);
  closeOnBackdrop(byId('settings-modal'), closeSettings);
  const tabs = document.querySelectorAll('.modal-tab');
  for (const tab of tabs) {
    tab.addEventListener('click', () => {
      for (const each of document.querySelectorAll('.modal-tab, .modal-page')) each.classList.remove('active');
      tab.classList.add('active');
      byId(`page-${tab.dataset.tab}`)?.classList.add('active');
    });
  }
}

export function closeArticle() {
  fadeOutDialog(byId('article-modal'));
}

export function wireArticleDialog() {
  byId('article-modal-close').addEventListener('click', closeArticle);
  closeOnBackdrop(byId('article-modal'), closeArticle);
}
