// The camera's files, newest first, a page at a time, each with its thumbnail and actions.
import { execute } from './osc.js';
import * as format from './format.js';

export const PAGE_SIZE = 12;

// The camera serves its files itself: keep the path so that they stay on this page's origin.
export function sameOrigin(url) {
  if (!url) return url;
  const u = new URL(url, location.href);
  return u.pathname + u.search;
}

export const isVideo = (entry) => /\.mp4$/i.test(entry.name);

export class Gallery {
  constructor(elements, { onOpen, onDelete, onError }) {
    this.el = elements;
    this.onOpen = onOpen;
    this.onDelete = onDelete;
    this.onError = onError;
    this.start = 0;
    this.total = 0;
    this.loading = null;
    this.again = false;
    elements.newer.addEventListener('click', () => this.go(this.start - PAGE_SIZE));
    elements.older.addEventListener('click', () => this.go(this.start + PAGE_SIZE));
  }

  go(start) {
    this.start = Math.max(0, start);
    this.reload();
  }

  // Reloads the page shown; a reload asked during one runs once more after it.
  reload() {
    if (this.loading) {
      this.again = true;
      return this.loading;
    }
    this.loading = this.load().finally(() => {
      this.loading = null;
      if (this.again) {
        this.again = false;
        this.reload();
      }
    });
    return this.loading;
  }

  async load() {
    let results;
    try {
      results = await execute('camera.listFiles', {
        fileType: 'all', startPosition: this.start, entryCount: PAGE_SIZE, maxThumbSize: null,
      });
    } catch (e) {
      this.onError(e);
      return;
    }
    this.total = results.totalEntries ?? 0;
    if (this.start > 0 && this.start >= this.total) {
      this.start = Math.max(0, Math.floor((this.total - 1) / PAGE_SIZE) * PAGE_SIZE);
      this.again = true;
      return;
    }
    const entries = results.entries ?? [];
    this.render(entries);
    // a file still being written is looked at again until it is done
    clearTimeout(this.pending);
    if (entries.some((e) => e.isProcessed === false)) this.pending = setTimeout(() => this.reload(), 1000);
  }

  render(entries) {
    const { list, empty, count, label, newer, older } = this.el;
    const shown = JSON.stringify(entries);
    if (shown !== this.shown) list.replaceChildren(...entries.map((entry) => this.card(entry)));
    this.shown = shown;
    empty.hidden = entries.length > 0;
    count.textContent = this.total ? `(${this.total})` : '';
    const pages = Math.max(1, Math.ceil(this.total / PAGE_SIZE));
    label.textContent = `${Math.floor(this.start / PAGE_SIZE) + 1} / ${pages}`;
    newer.disabled = this.start === 0;
    older.disabled = this.start + PAGE_SIZE >= this.total;
  }

  card(entry) {
    const li = document.createElement('li');
    li.className = 'card';
    li.dataset.name = entry.name;
    li.dataset.processed = String(entry.isProcessed !== false);
    const open = document.createElement('button');
    open.type = 'button';
    open.className = 'thumb';
    open.title = `Open ${entry.name}`;
    const img = document.createElement('img');
    img.alt = entry.name;
    img.loading = 'lazy';
    img.decoding = 'async';
    // no thumbnail while the file is written; one the camera cannot make leaves an empty frame
    img.addEventListener('error', () => img.classList.add('missing'), { once: true });
    if (entry.previewUrl && entry.isProcessed !== false) img.src = sameOrigin(entry.previewUrl);
    open.append(img);
    if (isVideo(entry)) open.append(Object.assign(document.createElement('span'), { className: 'badge', textContent: '▶ Video' }));
    if (entry.isProcessed === false) {
      open.append(Object.assign(document.createElement('span'), { className: 'badge busy', textContent: 'Processing…' }));
      open.disabled = true;
    }
    open.addEventListener('click', () => this.onOpen(entry));

    const info = document.createElement('div');
    info.className = 'card-info';
    info.append(
      Object.assign(document.createElement('span'), { className: 'name', textContent: entry.name }),
      Object.assign(document.createElement('span'), {
        className: 'muted',
        textContent: `${format.cameraDate(entry.dateTimeZone)} · ${format.bytes(entry.size)}`,
      }),
    );

    const actions = document.createElement('div');
    actions.className = 'card-actions';
    const download = Object.assign(document.createElement('a'), {
      href: sameOrigin(entry.fileUrl), textContent: 'Download', className: 'button',
    });
    download.setAttribute('download', entry.name);
    const remove = Object.assign(document.createElement('button'), {
      type: 'button', textContent: 'Delete', className: 'danger delete',
    });
    remove.addEventListener('click', () => this.onDelete(entry));
    actions.append(download, remove);
    li.append(open, info, actions);
    return li;
  }
}
