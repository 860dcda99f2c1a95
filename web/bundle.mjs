// Bundles the page's modules, from app.js down, into one file, and boot.js (which starts the link while
// app.js is on its way) into a classic script: a phone on a slow link then fetches its scripts in one round trip
// instead of a module graph in several. Run by the build (src/server/web.cmake) with the output folder as
// argument; the modules stay as they are for the tests that import them one by one.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node bundle.mjs <output folder>');
  process.exit(2);
}

// The page names the widget where the server serves it (vendor/xterm/); here it comes from npm.
const vendor = {
  'xterm.mjs': '@xterm/xterm/lib/xterm.mjs',
  'addon-fit.mjs': '@xterm/addon-fit/lib/addon-fit.mjs',
};
const widget = {
  name: 'widget',
  setup(b) {
    b.onResolve({ filter: /\/vendor\/xterm\/[^/]+$/ }, (args) => {
      const file = vendor[path.basename(args.path)];
      if (!file) return { errors: [{ text: `no such widget file: ${args.path}` }] };
      return { path: path.join(here, 'node_modules', file) };
    });
  },
};

const common = { bundle: true, minify: true, plugins: [widget], logLevel: 'warning' };
await build({ ...common, entryPoints: [path.join(here, 'app.js')], format: 'esm', outfile: path.join(out, 'app.js') });
// A classic script: the server writes it into the index, where it runs as soon as it is parsed.
await build({ ...common, entryPoints: [path.join(here, 'boot.js')], format: 'iife', outfile: path.join(out, 'boot.js') });
