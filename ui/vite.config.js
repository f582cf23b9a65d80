// Page build: index.html plus content-hashed script, style sheet, logo and background
// video under assets/, which the window build compresses into the executable.
import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  // ui/assets holds source artwork referenced from index.html as /assets/...; nothing is copied verbatim.
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Media stay files of their own, never inlined into the script or the style sheet.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // The window's engine (WebKitGTK 2.4x) and the test browser both take ES2020 modules.
    target: 'es2020',
    cssTarget: 'safari15',
    reportCompressedSize: false,
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
  },
});
