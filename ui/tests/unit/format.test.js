// The page's text rules against their tables of cases.
import { describe, expect, it } from 'vitest';
import {
  errorText,
  escapeHtml,
  formatBytes,
  formatFileLine,
  formatRelativeTime,
  formatSpeed,
  formatTimeRemaining,
} from '../../src/format.js';

const KIB = 1024;
const GIB = 1024 ** 3;

describe('formatBytes', () => {
  it.each([
    { bytes: 0, text: '0 B' },
    { bytes: 1023, text: '1023 B' },
    { bytes: 1024, text: '1.00 KB' },
    { bytes: 1536, text: '1.50 KB' },
    { bytes: 1048575, text: '1024.00 KB' },
    { bytes: 1048576, text: '1.00 MB' },
    { bytes: 1073741824, text: '1.00 GB' },
    { bytes: 5 * 1024 ** 4, text: '5120.00 GB' },
  ])('$bytes -> $text', ({ bytes, text }) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('formatSpeed', () => {
  it.each([
    { speed: 0, text: '0 KB/s' },
    { speed: -5, text: '0 KB/s' },
    { speed: null, text: '0 KB/s' },
    { speed: 1, text: '1 B/s' },
    { speed: 1.4, text: '1 B/s' },
    { speed: 1023, text: '1023 B/s' },
    { speed: 1024, text: '1.00 KB/s' },
    { speed: 1048576, text: '1.00 MB/s' },
    { speed: 3 * GIB, text: '3072.00 MB/s' },
  ])('$speed -> $text', ({ speed, text }) => {
    expect(formatSpeed(speed)).toBe(text);
  });
});

describe('formatRelativeTime', () => {
  const now = Date.parse('2026-03-01T12:00:00.000Z');
  const ago = (seconds) => new Date(now - seconds * 1000).toISOString();
  const MIN = 60;
  const HOUR = 3600;
  const DAY = 86400;
  it.each([
    { stored: null, text: 'Never' },
    { stored: '', text: 'Never' },
    { stored: 'not a time', text: 'Never' },
    { stored: ago(0), text: 'just now' },
    { stored: ago(59), text: 'just now' },
    { stored: ago(60), text: '1 min ago' },
    { stored: ago(59 * MIN + 59), text: '59 min ago' },
    { stored: ago(60 * MIN), text: '1 hour ago' },
    { stored: ago(2 * HOUR), text: '2 hours ago' },
    { stored: ago(23 * HOUR + 59 * MIN), text: '23 hours ago' },
    { stored: ago(24 * HOUR), text: '1 day ago' },
    { stored: ago(2 * DAY), text: '2 days ago' },
    { stored: ago(29 * DAY + 23 * HOUR), text: '29 days ago' },
    { stored: ago(30 * DAY), text: 'long ago' },
    { stored: ago(-3600), text: 'just now' },
  ])('$stored -> $text', ({ stored, text }) => {
    expect(formatRelativeTime(stored, now)).toBe(text);
  });

  it('reads the stored form that the page writes', () => {
    const stored = new Date(now - 90 * 1000).toISOString();
    expect(stored).toHaveLength(24);
    expect(formatRelativeTime(stored, now)).toBe('1 min ago');
  });
});

describe('formatTimeRemaining', () => {
  it.each([
    { total: 1000, done: 0, speed: 0, text: '0:00' },
    { total: 1000, done: 0, speed: -1, text: '0:00' },
    { total: 61 * KIB, done: 0, speed: KIB, text: '1:01' },
    { total: 3725 * KIB, done: 0, speed: KIB, text: '62:05' },
    { total: 102, done: 0, speed: 10, text: '0:11' },
    { total: 500, done: 500, speed: 10, text: '0:00' },
  ])('$total - $done at $speed B/s -> $text', ({ total, done, speed, text }) => {
    expect(formatTimeRemaining(total, done, speed)).toBe(text);
  });
});

describe('formatFileLine', () => {
  it.each([
    { index: 2, total: 5, path: 'data/maps/town.pak', text: '[2/5] town.pak' },
    { index: 2, total: 5, path: 'data\\maps\\town.pak', text: '[2/5] town.pak' },
    { index: 1, total: 3, path: 'mixed\\dir/file.bin', text: '[1/3] file.bin' },
    { index: 0, total: 1, path: 'plain.txt', text: '[0/1] plain.txt' },
    { index: 3, total: 3, path: 'data/maps/', text: '[3/3] Ready' },
    { index: 3, total: 3, path: 'data\\', text: '[3/3] Ready' },
    { index: 1, total: 2, path: '', text: '[1/2] Ready' },
    { index: 1, total: 2, path: undefined, text: '[1/2] Ready' },
    { index: 1, total: 2, path: 'odd\nfolder/line\nbreak.bin', text: '[1/2] line\nbreak.bin' },
    { index: 1, total: 2, path: 'odd\nfolder\\', text: '[1/2] Ready' },
  ])('$path -> $text', ({ index, total, path, text }) => {
    expect(formatFileLine(index, total, path)).toBe(text);
  });
});

describe('escapeHtml', () => {
  it.each([
    { text: 'plain', html: 'plain' },
    { text: 'a & b', html: 'a &amp; b' },
    { text: '<script>x</script>', html: '&lt;script&gt;x&lt;/script&gt;' },
    { text: 'no\u00a0break', html: 'no&nbsp;break' },
    { text: '"quoted" \'single\'', html: '"quoted" \'single\'' },
    { text: '&amp;', html: '&amp;amp;' },
  ])('$text -> $html', ({ text, html }) => {
    expect(escapeHtml(text)).toBe(html);
  });
});

describe('errorText', () => {
  it.each([
    { failure: 'Failed to fetch listfile: 404 Not Found', text: 'Failed to fetch listfile: 404 Not Found' },
    { failure: '', text: '' },
    { failure: new Error('network down'), text: 'network down' },
    { failure: { message: 'shaped like an error' }, text: 'shaped like an error' },
    { failure: {}, text: 'Unknown error' },
    { failure: null, text: 'Unknown error' },
    { failure: undefined, text: 'Unknown error' },
    { failure: 42, text: 'Unknown error' },
  ])('$failure -> $text', ({ failure, text }) => {
    expect(errorText(failure)).toBe(text);
  });
});
