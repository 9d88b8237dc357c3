// Builds the documentation site: every Markdown page of content/ becomes dist/<page>/index.html,
// the HTTP API reference is written from the server's own OpenAPI document and the flag tables of
// the command-line page from the program's own command tree, so that neither can drift from the
// program. Every internal link and anchor is checked; a broken one fails the build. The search
// index (assets/search-index.json) holds the text of every section of every page, for the search
// box of assets/search.js, which needs no service.
//
//   node build.mjs --openapi <openapi.yaml> --commands <commands.json> --out <directory>
//                  [--source <directory of content/ and assets/>]
import { mkdirSync, readFileSync, rmSync, writeFileSync, copyFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { Marked } from 'marked';
import { parse as parseYAML } from 'yaml';

const { values: args } = parseArgs({
  options: {
    openapi: { type: 'string' },
    commands: { type: 'string' },
    out: { type: 'string' },
    source: { type: 'string' },
  },
});
// The build runs a copy of this script beside its node_modules; the pages stay in the source tree.
const here = args.source ?? dirname(fileURLToPath(import.meta.url));
if (!args.openapi || !args.commands || !args.out) {
  console.error('usage: node build.mjs --openapi <openapi.yaml> --commands <commands.json> --out <directory>');
  process.exit(2);
}

// The sections and their pages, in the order the navigation shows them. A page's slug is its path.
const sections = [
  { title: 'Getting started', pages: ['getting-started'] },
  {
    title: 'Concepts',
    pages: [
      'concepts/events',
      'concepts/subjects',
      'concepts/event-types',
      'concepts/hashes',
      'concepts/preconditions',
      'concepts/observing',
      'concepts/schemas',
      'concepts/backup-and-verification',
    ],
  },
  { title: 'Reference', pages: ['reference/query-language', 'reference/command-line', 'reference/http-api'] },
];

function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function slugify(text) {
  return text
    .toLowerCase()
    .replace(/<[^>]*>/g, '')
    .replace(/&[a-z#0-9]+;/g, '')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

// One Markdown renderer per page, so that heading ids are unique within the page.
function renderMarkdown(markdown) {
  const used = new Map();
  const marked = new Marked({ gfm: true });
  marked.use({
    renderer: {
      heading({ tokens, depth }) {
        const html = this.parser.parseInline(tokens);
        let id = slugify(html) || 'section';
        const n = used.get(id) ?? 0;
        used.set(id, n + 1);
        if (n > 0) id = `${id}-${n}`;
        return `<h${depth} id="${id}">${html}</h${depth}>\n`;
      },
    },
  });
  return marked.parse(markdown);
}

function titleOf(markdown, slug) {
  const match = markdown.match(/^# (.+)$/m);
  if (!match) throw new Error(`page ${slug} has no "# " title`);
  return match[1].trim();
}

// ---- The HTTP API reference, from the OpenAPI document ----

function typeOf(schema) {
  if (!schema || typeof schema !== 'object') return 'any';
  if (schema.const !== undefined) return `constant ${JSON.stringify(schema.const)}`;
  if (schema.oneOf) return 'one of the forms below';
  if (schema.enum) return `${schema.type ?? 'value'}: one of ${schema.enum.map((v) => JSON.stringify(v)).join(', ')}`;
  if (schema.type === 'array') return `array of ${typeOf(schema.items)}`;
  return schema.type ?? 'any';
}

function notesOf(schema) {
  const notes = [];
  if (!schema || typeof schema !== 'object') return notes;
  if (schema.description) notes.push(schema.description);
  if (schema.format) notes.push(`format ${schema.format}`);
  if (schema.pattern) notes.push(`pattern \`${schema.pattern}\``);
  if (schema.minLength !== undefined) notes.push(`at least ${schema.minLength} characters`);
  if (schema.maxLength !== undefined) notes.push(`at most ${schema.maxLength} characters`);
  if (schema.minItems !== undefined) notes.push(`at least ${schema.minItems} items`);
  if (schema.maxItems !== undefined) notes.push(`at most ${schema.maxItems} items`);
  if (schema.minimum !== undefined) notes.push(`minimum ${schema.minimum}`);
  if (schema.maximum !== undefined) notes.push(`maximum ${schema.maximum}`);
  if (schema.default !== undefined) notes.push(`default ${JSON.stringify(schema.default)}`);
  if (schema.type === 'object' && schema.additionalProperties === true) notes.push('any further members allowed');
  if (schema.examples?.length) notes.push(`for example ${schema.examples.map((v) => `\`${JSON.stringify(v)}\``).join(', ')}`);
  return notes;
}

// Rows of a member table: one per member, nested objects and arrays of objects flattened with
// dotted names ("options.lowerBound.id", "events[].subject").
function memberRows(schema, prefix, rows) {
  if (!schema || typeof schema !== 'object') return rows;
  if (schema.type === 'array' && schema.items) return memberRows(schema.items, `${prefix}[]`, rows);
  if (schema.oneOf) {
    schema.oneOf.forEach((form, i) => memberRows(form, `${prefix} (form ${i + 1})`, rows));
    return rows;
  }
  const required = new Set(schema.required ?? []);
  for (const [name, member] of Object.entries(schema.properties ?? {})) {
    const path = prefix ? `${prefix}.${name}` : name;
    rows.push({ path, type: typeOf(member), required: required.has(name), notes: notesOf(member) });
    memberRows(member, path, rows);
  }
  return rows;
}

function cell(text) {
  return String(text).replace(/\|/g, '\\|').replace(/\n/g, ' ');
}

function schemaMarkdown(schema) {
  const rows = memberRows(schema, '', []);
  const lines = [];
  const top = [typeOf(schema), ...notesOf(schema)].join('; ');
  lines.push(`Type: ${cell(top)}.`, '');
  if (rows.length === 0) return lines.join('\n');
  lines.push('| Member | Type | Required | Notes |', '|---|---|---|---|');
  for (const r of rows) {
    lines.push(`| \`${cell(r.path)}\` | ${cell(r.type)} | ${r.required ? 'yes' : 'no'} | ${cell(r.notes.join('; '))} |`);
  }
  return lines.join('\n');
}

function contentMarkdown(content) {
  const parts = [];
  for (const [mediaType, media] of Object.entries(content ?? {})) {
    parts.push(`Content type \`${mediaType}\`. ${schemaMarkdown(media.schema)}`, '');
  }
  return parts.join('\n');
}

function apiReference(doc) {
  const base = doc.servers?.[0]?.url ?? '';
  const byTag = new Map();
  for (const [path, item] of Object.entries(doc.paths ?? {})) {
    for (const method of ['get', 'post']) {
      const op = item[method];
      if (!op) continue;
      const tag = op.tags?.[0] ?? 'Other';
      if (!byTag.has(tag)) byTag.set(tag, []);
      byTag.get(tag).push({ method: method.toUpperCase(), path: base + path, op });
    }
  }
  const out = [
    '# HTTP API',
    '',
    `This reference is written from the OpenAPI ${doc.openapi} document that the server itself serves at`,
    '`GET /.well-known/openapi` (no token needed), so it always matches the program it ships with. Every',
    `path below is relative to the server's address; all of them begin with \`${base}\`.`,
    '',
    'Every endpoint except ping needs the header `Authorization: Bearer <token>` with the API token the',
    'server was started with. Error answers are plain text with one line of explanation. Answers of the',
    'streaming endpoints are newline-delimited JSON (`application/x-ndjson`): one object per line with a',
    '`type` and a `payload`.',
    '',
  ];
  const order = ['Data', 'Management', 'Status'];
  const rank = (tag) => (order.includes(tag) ? order.indexOf(tag) : order.length);
  const tags = [...byTag.keys()].sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
  out.push('Endpoints by group:', '');
  for (const tag of tags) {
    const links = byTag.get(tag).map((e) => `[${e.path.slice(base.length + 1)}](#${slugify(`${e.method} ${e.path}`)})`);
    out.push(`- ${tag}: ${links.join(', ')}`);
  }
  out.push('');
  for (const tag of tags) {
    out.push(`## ${tag}`, '');
    for (const { method, path, op } of byTag.get(tag)) {
      out.push(`### ${method} ${path}`, '', op.summary ?? '', '');
      const bearer = (op.security ?? []).some((s) => 'BearerAuth' in s);
      out.push(bearer ? 'Authorization: bearer token required.' : 'Authorization: none.', '');
      for (const p of op.parameters ?? []) {
        out.push(`Parameter \`${p.name}\` (in ${p.in}): ${p.description ?? ''} ${schemaMarkdown(p.schema)}`, '');
      }
      if (op.requestBody) {
        out.push(`**Request body** (${op.requestBody.required ? 'required' : 'optional'}).`, '');
        if (op.requestBody.description) out.push(op.requestBody.description, '');
        out.push(contentMarkdown(op.requestBody.content), '');
      } else {
        out.push('No request body.', '');
      }
      out.push('**Responses**', '', '| Status | Meaning |', '|---|---|');
      for (const [status, response] of Object.entries(op.responses ?? {})) {
        out.push(`| ${status} | ${cell(response.description ?? '')} |`);
      }
      out.push('');
      for (const [status, response] of Object.entries(op.responses ?? {})) {
        // The plain-text error answers are described once, above.
        const content = Object.entries(response.content ?? {}).filter(
          ([type]) => !(Number(status) >= 400 && type === 'text/plain'));
        if (content.length) out.push(`Answer ${status}: ${contentMarkdown(Object.fromEntries(content))}`, '');
      }
    }
  }
  return out.join('\n');
}


// ---- The command-line reference, from the program's command tree ----

function commandList(root) {
  const out = [];
  const walk = (c) => {
    for (const child of c.commands) {
      out.push(child);
      walk(child);
    }
  };
  walk(root);
  return out;
}

function flagTable(command) {
  if (command.flags.length === 0) return 'No flags but `--help`, which every command takes.';
  const lines = ['| Flag | Kind | Default | Meaning |', '|---|---|---|---|'];
  for (const f of command.flags) {
    const dflt = f.defaultFromClock ? 'taken from the clock at start' : f.default ? `\`${cell(f.default)}\`` : '';
    lines.push(`| \`--${f.name}\` | ${f.kind} | ${dflt} | ${cell(f.usage)} |`);
  }
  return lines.join('\n');
}

// The page's own text with the program's tables laid in: "<!-- commands -->" becomes the table of
// every command, and "<!-- flags -->" in the section "## korvala <command>" that command's flag
// table. A command without a section of its own gets one made from its descriptions, so a new
// command or flag appears here by itself; a section or marker that names no command fails the build.
function commandLineReference(markdown, tree) {
  const commands = commandList(tree);
  const byPath = new Map(commands.map((c) => [c.path, c]));
  const described = new Set();
  const parts = markdown.split(/^(?=## )/m);
  const out = parts.map((part) => {
    const heading = part.match(/^## (.+)$/m);
    if (!heading) return part;
    const command = byPath.get(heading[1].trim());
    if (!command) throw new Error(`command-line page: the section "${heading[1]}" names no command`);
    described.add(command.path);
    if (!part.includes('<!-- flags -->')) throw new Error(`command-line page: the section of ${command.path} has no <!-- flags -->`);
    return part.replace('<!-- flags -->', flagTable(command));
  });
  for (const command of commands) {
    if (described.has(command.path)) continue;
    out.push(`## ${command.path}\n\n${command.long}\n\n${flagTable(command)}\n\n`);
  }
  const table = ['| Command | What it does |', '|---|---|'];
  for (const c of commands) table.push(`| [\`${c.path.slice(tree.path.length + 1)}\`](#${slugify(c.path)}) | ${cell(c.short)} |`);
  const page = out.join('');
  if (!page.includes('<!-- commands -->')) throw new Error('command-line page: no <!-- commands --> marker');
  return page.replace('<!-- commands -->', table.join('\n'));
}

// ---- Search ----

function plainText(html) {
  return html
    .replace(/<[^>]*>/g, ' ')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&')
    .replace(/\s+/g, ' ')
    .trim();
}

// One entry per section of a page (the text before the first heading belongs to the page's title).
function searchEntries(url, pageTitle, html) {
  const entries = [];
  const pieces = html.split(/(?=<h[1-3] id=")/);
  for (const piece of pieces) {
    const heading = piece.match(/^<h([1-3]) id="([^"]+)">(.*?)<\/h\1>/s);
    const title = heading ? plainText(heading[3]) : pageTitle;
    const anchor = heading && heading[1] !== '1' ? `#${heading[2]}` : '';
    const text = plainText(heading ? piece.slice(heading[0].length) : piece);
    if (!text && !heading) continue;
    entries.push({ url: url + anchor, page: pageTitle, title, text });
  }
  return entries;
}

// ---- Layout ----

function layout(slug, title, body, titles) {
  const nav = sections
    .map((s) => {
      const items = s.pages
        .map((p) => `<li${p === slug ? ' class="current"' : ''}><a href="/${p}/">${escapeHTML(titles.get(p))}</a></li>`)
        .join('');
      return `<h2>${escapeHTML(s.title)}</h2><ul>${items}</ul>`;
    })
    .join('\n');
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHTML(title)} · Korvala documentation</title>
<link rel="stylesheet" href="/assets/site.css">
</head>
<body>
<header><a class="brand" href="/">Korvala</a> <span>documentation</span>
<form class="search" action="/search/" role="search"><input type="search" name="q" placeholder="Search the docs" aria-label="Search the docs" autocomplete="off"><div class="search-results" hidden></div></form></header>
<div class="page">
<nav>${nav}</nav>
<main>
${body}
</main>
</div>
<footer>Korvala v1.0.3 · <a href="/">Start page</a></footer>
<script type="module" src="/assets/search.js"></script>
</body>
</html>
`;
}

// ---- Link check ----

function checkLinks(pages, files) {
  const anchors = new Map();
  for (const [url, html] of pages) anchors.set(url, new Set([...html.matchAll(/ id="([^"]+)"/g)].map((m) => m[1])));
  const broken = [];
  for (const [url, html] of pages) {
    for (const [, href] of html.matchAll(/ href="([^"]+)"/g)) {
      if (/^[a-z]+:/.test(href)) continue;  // another site
      const [path, anchor] = href.split('#');
      const target = path === '' ? url : path;
      if (!anchors.has(target) && !files.has(target)) {
        broken.push(`${url}: ${href}`);
        continue;
      }
      if (anchor && !anchors.get(target)?.has(anchor)) broken.push(`${url}: ${href} (no such anchor)`);
    }
  }
  if (broken.length) throw new Error(`broken links:\n  ${broken.join('\n  ')}`);
}

// ---- Build ----

const doc = parseYAML(readFileSync(args.openapi, 'utf8'));
const tree = JSON.parse(readFileSync(args.commands, 'utf8'));
const sources = new Map([['', readFileSync(join(here, 'content', 'index.md'), 'utf8')]]);
for (const s of sections) {
  for (const p of s.pages) {
    if (p === 'reference/http-api') {
      sources.set(p, apiReference(doc));
    } else if (p === 'reference/command-line') {
      sources.set(p, commandLineReference(readFileSync(join(here, 'content', `${p}.md`), 'utf8'), tree));
    } else {
      sources.set(p, readFileSync(join(here, 'content', `${p}.md`), 'utf8'));
    }
  }
}
// The results page of the search box: filled in by the script from the index.
sources.set('search', '# Search\n\n<div id="search-page"><p>Type a word into the search box above.</p></div>\n');
const titles = new Map([...sources].map(([slug, md]) => [slug, titleOf(md, slug || 'index')]));

const dist = join(args.out, 'dist');
rmSync(dist, { recursive: true, force: true });
const pages = new Map();
const index = [];
for (const [slug, md] of sources) {
  const url = slug ? `/${slug}/` : '/';
  const body = renderMarkdown(md);
  if (slug !== 'search') index.push(...searchEntries(url, titles.get(slug), body));
  const html = layout(slug, titles.get(slug), body, titles);
  pages.set(url, html);
  mkdirSync(join(dist, slug), { recursive: true });
  writeFileSync(join(dist, slug, 'index.html'), html);
}
const files = new Set();
mkdirSync(join(dist, 'assets'), { recursive: true });
for (const name of readdirSync(join(here, 'assets'))) {
  copyFileSync(join(here, 'assets', name), join(dist, 'assets', name));
  files.add(`/assets/${name}`);
}
writeFileSync(join(dist, 'assets', 'search-index.json'), JSON.stringify(index));
files.add('/assets/search-index.json');
checkLinks(pages, files);
console.log(`docs: ${pages.size} pages and ${index.length} search entries written to ${dist}`);
