// Article bodies: GitHub Flavored Markdown to HTML (single line breaks stay soft), then
// sanitised. The page can download files and start the game through its commands, so
// nothing from a news document may run script in it: DOMPurify drops script elements,
// event-handler attributes, javascript: addresses, frames, forms and the like.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';

const markdown = new Marked({ gfm: true, breaks: false, async: false });

export function markdownToSafeHtml(source) {
  const html = markdown.parse(source);
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ['style', 'form', 'button', 'textarea', 'select', 'iframe', 'object', 'embed'],
    FORBID_ATTR: ['style'],
  });
}
