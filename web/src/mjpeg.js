// Reads a multipart/x-mixed-replace stream of JPEGs part by part. A part's body is taken by its
// Content-Length when it has one, else up to the next delimiter. Delimiters with or without the
// leading "--" are both accepted.

const CR = 13;
const LF = 10;
const HEADER_END = [CR, LF, CR, LF];

function indexOf(buffer, needle, from, end) {
  const haystack = buffer.subarray(0, end);
  const first = needle[0];
  const last = end - needle.length;
  for (let i = haystack.indexOf(first, from); i !== -1 && i <= last; i = haystack.indexOf(first, i + 1)) {
    let k = 1;
    while (k < needle.length && haystack[i + k] === needle[k]) k++;
    if (k === needle.length) return i;
  }
  return -1;
}

export function boundaryOf(contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType ?? '');
  return m ? m[1] ?? m[2] : null;
}

export class MultipartParser {
  constructor(boundary, onPart) {
    this.onPart = onPart;
    const encode = (text) => new TextEncoder().encode(text);
    this.delimiters = boundary ? [encode(`\r\n--${boundary}`), encode(`\r\n${boundary}`)] : [encode('\r\n--')];
    this.buffer = new Uint8Array(1 << 18);
    this.start = 0;
    this.end = 0;
    this.headers = null; // headers of the part whose body is awaited
    this.scanned = 0; // bytes after start known to hold no beginning of what is searched for
    this.decoder = new TextDecoder('latin1');
  }

  push(chunk) {
    this.append(chunk);
    while (this.step()) {
      // keep going while whole parts are buffered
    }
  }

  append(chunk) {
    if (this.end + chunk.length > this.buffer.length) {
      const used = this.end - this.start;
      let size = this.buffer.length;
      while (used + chunk.length > size) size *= 2;
      if (size === this.buffer.length) {
        this.buffer.copyWithin(0, this.start, this.end);
      } else {
        const grown = new Uint8Array(size);
        grown.set(this.buffer.subarray(this.start, this.end));
        this.buffer = grown;
      }
      this.start = 0;
      this.end = used;
    }
    this.buffer.set(chunk, this.end);
    this.end += chunk.length;
  }

  step() {
    const b = this.buffer;
    if (!this.headers) {
      while (this.start < this.end && (b[this.start] === CR || b[this.start] === LF)) {
        this.start++;
        this.scanned = 0;
      }
      const stop = indexOf(b, HEADER_END, this.start + this.scanned, this.end);
      if (stop < 0) return this.notYet(HEADER_END.length);
      this.headers = this.parseHeaders(this.decoder.decode(b.subarray(this.start, stop)));
      this.start = stop + 4;
      this.scanned = 0;
    }
    const length = Number.parseInt(this.headers.get('content-length'), 10);
    let bodyEnd;
    let next;
    if (Number.isFinite(length) && length >= 0) {
      if (this.end - this.start < length) return false;
      bodyEnd = this.start + length;
      next = bodyEnd;
    } else {
      const from = this.start + this.scanned;
      const found = this.delimiters.map((d) => indexOf(b, d, from, this.end)).filter((i) => i >= 0);
      if (!found.length) return this.notYet(this.delimiters[0].length);
      bodyEnd = Math.min(...found);
      next = bodyEnd + 2;
    }
    const body = b.slice(this.start, bodyEnd);
    const headers = this.headers;
    this.headers = null;
    this.start = next;
    this.scanned = 0;
    this.onPart(headers, body);
    return true;
  }

  // Nothing found: the next search starts where a match of `length` bytes could still begin.
  notYet(length) {
    this.scanned = Math.max(0, this.end - this.start - length + 1);
    return false;
  }

  parseHeaders(text) {
    const headers = new Map();
    for (const line of text.split(/\r?\n/)) {
      const colon = line.indexOf(':');
      if (colon <= 0) continue; // the delimiter line
      headers.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim());
    }
    return headers;
  }
}

// Fetches url and calls onPart(headers, bytes) for each part until the stream ends or signal aborts.
export async function readMultipart(url, onPart, signal) {
  const response = await fetch(url, { signal, cache: 'no-store' });
  if (!response.ok || !response.body) {
    throw Object.assign(new Error(`the preview answered ${response.status}`), { status: response.status });
  }
  const parser = new MultipartParser(boundaryOf(response.headers.get('Content-Type')), onPart);
  const reader = response.body.getReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    parser.push(value);
  }
}
