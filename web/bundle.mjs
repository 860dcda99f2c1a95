// Bundles the page's modules, from app.js down, into one file: a phone on a slow link then fetches one
// script in one round trip instead of a module graph in several. Run by the build (src/server/web.cmake)
// with the output file as argument; the modules stay as they are for the tests that import them one by one.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node bundle.mjs <output file>');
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

await build({
  entryPoints: [path.join(here, 'app.js')],
  bundle: true,
  format: 'esm',
  minify: true,
  outfile: out,
  plugins: [widget],
  logLevel: 'warning',
});
