// The news column and the article dialog: loads the articles, lists them as cards by
// their order, opens one with its Markdown body, and runs the refresh button's cool-down.
// Used by start-up.
import { invoke, openUrl } from './bridge.js';
import { escapeHtml } from './format.js';
import { fadeInDialog } from './dialogs.js';
import { markdownToSafeHtml } from './markdown.js';

export const REFRESH_COOLDOWN_SECONDS = 10;

const byId = (id) => document.getElementById(id);

/** Articles sorted by ascending order (absent counts as 0); equal orders keep the server's order. */
export function sortArticles(articles) {
  return articles
    .map((article, position) => ({ article, position }))
    .sort((a, b) => (a.article?.order ?? 0) - (b.article?.order ?? 0) || a.position - b.position)
    .map(({ article }) => article);
}

function articleCard(article) {
  const card = document.createElement('button');
  card.type = 'button';
  card.className = 'article-card';
  const badge = typeof article?.badge === 'string' && article.badge !== ''
    ? `<span class="article-card-badge">${escapeHtml(article.badge)}</span>`
    : '';
  card.innerHTML = `${badge}<div class="article-card-title">${escapeHtml(article?.title ?? '')}</div>`;
  card.addEventListener('click', () => openArticle(article));
  return card;
}

export async function loadNews() {
  const cards = byId('articles-cards');
  let articles;
  try {
    articles = (await invoke('fetch_articles')) ?? [];
  } catch {
    cards.innerHTML = '<p class="articles-empty">No news right now.</p>';
    return;
  }
  cards.replaceChildren(...sortArticles(Array.isArray(articles) ? articles : []).map(articleCard));
}

export function openArticle(article) {
  const badge = byId('article-modal-badge');
  if (typeof article?.badge === 'string' && article.badge.trim() !== '') {
    badge.textContent = article.badge;
    badge.style.removeProperty('display');
  } else {
    badge.textContent = '';
    badge.style.display = 'none';
  }
  byId('article-modal-title').textContent = article?.title ?? '';

  const body = byId('article-modal-body');
  const description = typeof article?.description === 'string' ? article.description.trim() : '';
  body.innerHTML = description !== ''
    ? markdownToSafeHtml(description)
    : '<p class="articles-empty">No content.</p>';
  body.scrollTop = 0;

  fadeInDialog(byId('article-modal'));

  // Web links leave the launcher for the default browser; other links stay as converted.
  for (const link of body.querySelectorAll('a[href]')) {
    if (!link.getAttribute('href').startsWith('http')) continue;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    link.addEventListener('click', (event) => {
      event.preventDefault();
      event.stopPropagation();
      openUrl(link.href).catch(() => {});
    });
  }
}

/** The refresh button: "Refreshing…" while loading, then "Refresh (Ns)" for ten seconds, then "Refresh". */
export function wireRefreshButton() {
  const button = byId('refresh-articles-btn');
  button.addEventListener('click', async () => {
    if (button.hasAttribute('disabled')) return;
    button.textContent = 'Refreshing…';
    button.disabled = true;
    await loadNews().catch(() => {});
    let remaining = REFRESH_COOLDOWN_SECONDS;
    const tick = () => {
      if (remaining <= 0) {
        button.textContent = 'Refresh';
        button.disabled = false;
        return;
      }
      button.textContent = `Refresh (${remaining}s)`;
      remaining -= 1;
      setTimeout(tick, 1000);
    };
    tick();
  });
}
