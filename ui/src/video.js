// The background video: preload "none" keeps it from fetching anything until 200 ms
// after the first frame; it then loads and plays on its first can-play notification.
// A refused play (no codec, a policy) leaves the still shading, which is fine.

export const VIDEO_LOAD_DELAY_MS = 200;

export function startBackgroundVideo() {
  const video = document.querySelector('.launcher-bg-video');
  if (!video) return;
  requestAnimationFrame(() => {
    setTimeout(() => {
      video.addEventListener(
        'canplay',
        () => {
          try {
            const playing = video.play();
            if (playing && typeof playing.catch === 'function') playing.catch(() => {});
          } catch {
            /* refused */
          }
        },
        { once: true },
      );
      video.load();
    }, VIDEO_LOAD_DELAY_MS);
  });
}
