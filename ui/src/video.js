// The background video: preload "none" keeps it from fetching anything until 200 ms
// after the first frame; it then loads and plays on its first can-play notification.
// A refused play (no codec, a policy) leaves the still shading, which is fine.
//
// Some engines' media players cannot fetch from the shell's own scheme (WebKitGTK's
// GStreamer player is one): when the <source> fails, the same file, a fragmented MP4,
// is fetched by the page and fed through Media Source Extensions instead.

export const VIDEO_LOAD_DELAY_MS = 200;
// The committed video: H.264 High at level 4.0 with AAC-LC (see ui/artwork/make-artwork.sh).
export const MEDIA_SOURCE_TYPE = 'video/mp4; codecs="avc1.640028, mp4a.40.2"';

function playIgnoringRefusal(video) {
  try {
    const playing = video.play();
    if (playing && typeof playing.catch === 'function') playing.catch(() => {});
  } catch {
    /* refused */
  }
}

async function feedThroughMediaSource(video, address) {
  if (typeof MediaSource === 'undefined' || !MediaSource.isTypeSupported(MEDIA_SOURCE_TYPE)) return;
  let bytes;
  try {
    const response = await fetch(address);
    if (!response.ok) return;
    bytes = await response.arrayBuffer();
  } catch {
    return;
  }
  const mediaSource = new MediaSource();
  mediaSource.addEventListener(
    'sourceopen',
    () => {
      try {
        const buffer = mediaSource.addSourceBuffer(MEDIA_SOURCE_TYPE);
        buffer.addEventListener(
          'updateend',
          () => {
            // The whole loop is buffered; ending the stream fixes its duration, so "loop" can seek back.
            if (mediaSource.readyState === 'open') mediaSource.endOfStream();
          },
          { once: true },
        );
        buffer.appendBuffer(bytes);
      } catch {
        /* the engine refused the stream: no video */
      }
    },
    { once: true },
  );
  video.src = URL.createObjectURL(mediaSource);
}

export function startBackgroundVideo() {
  const video = document.querySelector('.launcher-bg-video');
  if (!video) return;
  const source = video.querySelector('source');
  requestAnimationFrame(() => {
    setTimeout(() => {
      video.addEventListener('canplay', () => playIgnoringRefusal(video), { once: true });
      source?.addEventListener('error', () => feedThroughMediaSource(video, source.src), { once: true });
      video.load();
    }, VIDEO_LOAD_DELAY_MS);
  });
}
