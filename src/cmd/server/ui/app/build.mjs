// Builds the management UI into one directory that the server lays into the program:
// index.html, index.css, assets/ (fonts with their licences, icon, backgrounds), and dist/ with
// the content-hashed application script, its lazily loaded editor chunk and its style sheet.
//
//   node build.mjs --out <directory> --source <this directory> [--report <sizes.json>]
//
// The build fails when the script and style sheets exceed their budget or when the editor would
// load with the first page.
import { build } from 'esbuild';
import { cpSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, copyFileSync } from 'node:fs';
import { dirname, join, relative, resolve as resolvePath } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { gzipSync } from 'node:zlib';

const BUDGET_GZIP_BYTES = 400 * 1024;

const { values: args } = parseArgs({
  options: { out: { type: 'string' }, source: { type: 'string' }, report: { type: 'string' } },
});
const tools = dirname(fileURLToPath(import.meta.url));
const source = resolvePath(args.source ?? tools);
const out = resolvePath(args.out ?? '');
if (!args.out) {
  console.error('usage: node build.mjs --out <directory> --source <directory> [--report <file>]');
  process.exit(2);
}

const modules = join(tools, 'node_modules');

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'dist'), { recursive: true });

const result = await build({
  entryPoints: [join(source, 'src/main.js'), join(source, 'src/styles/app.css')],
  outdir: join(out, 'dist'),
  entryNames: '[name]-[hash]',
  chunkNames: 'chunk-[hash]',
  bundle: true,
  splitting: true,
  format: 'esm',
  target: 'es2022',
  minify: true,
  metafile: true,
  legalComments: 'linked',
  nodePaths: [modules],
  absWorkingDir: source,
  logLevel: 'warning',
});

const outputs = result.metafile.outputs;
const key = (entry) => Object.keys(outputs).find((o) => outputs[o].entryPoint?.endsWith(entry));
const appJS = key('src/main.js');
const appCSS = key('src/styles/app.css');
const url = (o) => `/${relative(out, join(source, o)).split('\\').join('/')}`;

// The editor must come only with the query view: nothing the first page loads statically may hold it.
const editorChunks = Object.keys(outputs).filter((o) =>
  Object.keys(outputs[o].inputs).some((i) => i.includes('@codemirror/view')),
);
const firstLoad = new Set();
const visit = (o) => {
  if (firstLoad.has(o)) return;
  firstLoad.add(o);
  for (const imp of outputs[o].imports) if (imp.kind === 'import-statement') visit(imp.path);
};
visit(appJS);
const leaked = editorChunks.filter((c) => firstLoad.has(c));
if (editorChunks.length === 0 || leaked.length > 0) {
  console.error(`the editor must be a lazy chunk (editor chunks ${editorChunks}, loaded first: ${leaked})`);
  process.exit(1);
}

writeFileSync(
  join(out, 'index.html'),
  readFileSync(join(source, 'index.html'), 'utf8').replace('%APP_JS%', url(appJS)).replace('%APP_CSS%', url(appCSS)),
);
copyFileSync(join(source, 'index.css'), join(out, 'index.css'));
cpSync(join(source, 'assets'), join(out, 'assets'), { recursive: true });

// Fonts (SIL Open Font License) with their licence texts.
const fonts = join(out, 'assets/fonts');
mkdirSync(fonts, { recursive: true });
for (const [pkg, prefix, weights] of [
  ['@fontsource/inter', 'inter', [400, 500, 600, 700]],
  ['@fontsource/jetbrains-mono', 'jetbrains-mono', [400, 600]],
]) {
  for (const w of weights) {
    const name = `${prefix}-latin-${w}-normal.woff2`;
    copyFileSync(join(modules, pkg, 'files', name), join(fonts, name));
  }
  copyFileSync(join(modules, pkg, 'LICENSE'), join(fonts, `${prefix}-LICENSE.txt`));
}

// The licences of every package the bundle holds.
const packages = new Set();
for (const input of Object.keys(result.metafile.inputs)) {
  const m = input.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
  if (m) packages.add(m[1]);
}
const licences = [...packages].sort().map((pkg) => {
  const dir = join(modules, pkg);
  const name = readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.|$)/i.test(f));
  const { version, license } = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  const text = name ? readFileSync(join(dir, name), 'utf8').trim() : `Licence: ${license}`;
  return `${pkg} ${version}\n\n${text}\n`;
});
writeFileSync(join(out, 'dist/LICENSES.txt'), licences.join('\n' + '-'.repeat(72) + '\n\n'));

// Sizes of what a browser downloads, compressed as the server sends it.
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else if (/\.(js|css)$/.test(name)) {
      const bytes = readFileSync(path);
      files.push({ path: `/${relative(out, path)}`, bytes: bytes.length, gzip: gzipSync(bytes).length });
    }
  }
};
walk(out);
const total = files.reduce((s, f) => s + f.gzip, 0);
const report = {
  files,
  totalGzip: total,
  entry: url(appJS),
  style: url(appCSS),
  editorChunks: editorChunks.map(url),
  firstLoad: [...firstLoad].map(url),
};
if (args.report) writeFileSync(args.report, JSON.stringify(report, null, 2));
for (const f of files) console.log(`  ${f.path}: ${f.bytes} bytes, ${f.gzip} gzipped`);
console.log(`  script and style sheets: ${total} bytes gzipped (budget ${BUDGET_GZIP_BYTES})`);
if (total > BUDGET_GZIP_BYTES) {
  console.error(`the script and style sheets exceed their budget: ${total} > ${BUDGET_GZIP_BYTES} bytes gzipped`);
  process.exit(1);
}
