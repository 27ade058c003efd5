// Bundles the page into one folder: index.html, assets/app.js, assets/app.css, assets/icon.svg.
// node build.mjs --out DIR [--modules DIR]   (--modules: where npm ci put node_modules)
import { copyFile, mkdir, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function argument(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const out = path.resolve(argument('--out', path.join(here, 'dist')));
const modules = path.resolve(argument('--modules', path.join(here, 'node_modules')));
const { build } = createRequire(path.join(modules, '..', 'package.json'))('esbuild');

// Only what this script writes is replaced: the folder may hold other things.
await rm(path.join(out, 'assets'), { recursive: true, force: true });
await mkdir(path.join(out, 'assets'), { recursive: true });
await build({
  entryPoints: { app: path.join(here, 'src', 'main.js') },
  outdir: path.join(out, 'assets'),
  bundle: true,
  minify: true,
  format: 'esm',
  target: ['chrome100', 'firefox100', 'safari15'],
  nodePaths: [modules],
  legalComments: 'linked',
  logLevel: 'warning',
});
await copyFile(path.join(here, 'index.html'), path.join(out, 'index.html'));
await copyFile(path.join(here, 'src', 'icon.svg'), path.join(out, 'assets', 'icon.svg'));
