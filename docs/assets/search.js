// The search box of the documentation site: the index (search-index.json, one entry per section of
// every page, written by the site's build) is fetched once, on the first keystroke, and searched
// here; no service is asked. A query's words must all occur in a section (as prefixes of its
// words); a word in the section's title counts more than one in its text.

export function words(text) {
  return text.toLowerCase().match(/[\p{L}\p{N}_]+/gu) ?? [];
}

// The entries that hold every word of query, best first, at most limit of them.
export function search(index, query, limit = 20) {
  const wanted = [...new Set(words(query))];
  if (wanted.length === 0) return [];
  const scored = [];
  for (const entry of index) {
    const title = words(`${entry.page} ${entry.title}`);
    const text = words(entry.text);
    let score = 0;
    for (const w of wanted) {
      const inTitle = title.filter((t) => t.startsWith(w)).length;
      const inText = text.filter((t) => t.startsWith(w)).length;
      if (inTitle + inText === 0) {
        score = 0;
        break;
      }
      score += 10 * inTitle + Math.min(inText, 5) + (title.includes(w) || text.includes(w) ? 1 : 0);
    }
    if (score > 0) scored.push({ entry, score });
  }
  scored.sort((a, b) => b.score - a.score);
  return scored.slice(0, limit).map((s) => s.entry);
}

// A piece of the text around the first word found, for the result list.
export function excerpt(text, query, size = 160) {
  const lower = text.toLowerCase();
  let at = -1;
  for (const w of words(query)) {
    const i = lower.indexOf(w);
    if (i >= 0 && (at < 0 || i < at)) at = i;
  }
  const start = Math.max(0, at - size / 4);
  const piece = text.slice(start, start + size);
  return (start > 0 ? '…' : '') + piece + (start + size < text.length ? '…' : '');
}

function resultList(doc, results, query) {
  const list = doc.createElement('ol');
  for (const r of results) {
    const item = doc.createElement('li');
    const link = doc.createElement('a');
    link.href = r.url;
    link.textContent = r.title === r.page ? r.page : `${r.page} › ${r.title}`;
    const text = doc.createElement('p');
    text.textContent = excerpt(r.text, query);
    item.append(link, text);
    list.append(item);
  }
  return list;
}

function attach(doc) {
  const form = doc.querySelector('form.search');
  if (!form) return;
  const input = form.querySelector('input');
  const box = form.querySelector('.search-results');
  let index = null;
  const load = async () => {
    index ??= fetch('/assets/search-index.json').then((r) => r.json());
    return index;
  };
  const show = async () => {
    const query = input.value.trim();
    if (!query) {
      box.hidden = true;
      return;
    }
    const results = search(await load(), query, 8);
    box.replaceChildren(results.length ? resultList(doc, results, query) : doc.createTextNode('Nothing found.'));
    box.hidden = false;
  };
  input.addEventListener('input', show);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') box.hidden = true;
  });
  doc.addEventListener('click', (e) => {
    if (!form.contains(e.target)) box.hidden = true;
  });

  // The results page (/search/?q=...), where the form leads without the list.
  const page = doc.getElementById('search-page');
  const query = new URLSearchParams(doc.location.search).get('q')?.trim();
  if (page && query) {
    input.value = query;
    load().then((loaded) => {
      const results = search(loaded, query);
      const heading = doc.createElement('p');
      heading.textContent = results.length
        ? `${results.length} section${results.length === 1 ? '' : 's'} with “${query}”:`
        : `Nothing found for “${query}”.`;
      page.replaceChildren(heading, resultList(doc, results, query));
    });
  }
}

if (typeof document !== 'undefined') attach(document);
