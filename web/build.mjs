// Bundles the page into one folder: index.html, assets/app.js, assets/app.css, assets/icon.svg.
// node build.mjs --out DIR [--modules DIR]   (--modules: where npm ci put node_modules)
import { createHash } from 'node:crypto';
import { copyFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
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
await copyFile(path.join(here, 'src', 'icon.svg'), path.join(out, 'assets', 'icon.svg'));
// index.html names each asset with its content's hash (assets/app.js?v=...): the camera lets browsers keep
// such a URL for good, and a new build is a new URL.
let html = await readFile(path.join(here, 'index.html'), 'utf8');
html = await replaceAsync(html, /"assets\/([\w.-]+)"/g, async (whole, name) => {
  const hash = createHash('sha256').update(await readFile(path.join(out, 'assets', name))).digest('hex');
  return `"assets/${name}?v=${hash.slice(0, 16)}"`;
});
await writeFile(path.join(out, 'index.html'), html);

async function replaceAsync(text, pattern, replacer) {
  const found = [...text.matchAll(pattern)];
  const replacements = await Promise.all(found.map((m) => replacer(...m)));
  let i = 0;
  return text.replace(pattern, () => replacements[i++]);
}
