// The social links: web addresses go to the default browser instead of a new window;
// an empty or "#" address does nothing. Used by start-up.
import { openUrl } from './bridge.js';

export function wireSocialLinks() {
  for (const link of document.querySelectorAll('.social-link')) {
    link.addEventListener('click', (event) => {
      const address = link.getAttribute('href');
      if (!address || address === '#') {
        event.preventDefault();
        return;
      }
      if (address.startsWith('http://') || address.startsWith('https://')) {
        event.preventDefault();
        openUrl(address).catch(() => {});
      }
    });
  }
}
