// The live preview: the camera's MJPEG stream decoded frame by frame into the 360 view.
// At most one frame is decoded at a time; a frame that arrives meanwhile replaces the waiting one.
// Counters (received, shown, paint latency) are kept for the page's own measurements.
import { readMultipart } from './mjpeg.js';

const STALL_MS = 2500;
const LATENCY_SAMPLES = 1200;

export class LivePreview {
  constructor(view, { onStatus, onLost }) {
    this.view = view;
    this.onStatus = onStatus;
    this.onLost = onLost;
    this.running = false;
    this.generation = 0; // a loop left behind by stop() + start() sees a newer one and ends
    this.abort = null;
    this.stats = { received: 0, shown: 0, firstSeq: 0, lastSeq: 0, latencyMs: [], readyMs: null };
    this.waiting = null; // {headers, body} not yet decoding
    this.decoding = false;
    this.painted = null; // frame uploaded, awaiting its paint
    view.onPaint((now) => this.countPaint(now));
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.loop(++this.generation);
  }

  stop() {
    this.running = false;
    this.generation++;
    this.abort?.abort();
    this.waiting = null;
  }

  resetStats() {
    const readyMs = this.stats.readyMs;
    this.stats = { received: 0, shown: 0, firstSeq: 0, lastSeq: 0, latencyMs: [], readyMs };
  }

  async loop(generation) {
    const current = () => this.running && this.generation === generation;
    while (current()) {
      const abort = new AbortController();
      this.abort = abort;
      let lastPart = performance.now();
      const watchdog = setInterval(() => {
        if (performance.now() - lastPart > STALL_MS) abort.abort();
      }, 500);
      this.onStatus('Connecting to the live view\u2026');
      let busy = false;
      try {
        await readMultipart('/preview.mjpeg', (headers, body) => {
          lastPart = performance.now();
          this.receive(headers, body);
        }, abort.signal);
      } catch (e) {
        busy = e.status === 503; // ended, stalled or refused: try again below
      } finally {
        clearInterval(watchdog);
      }
      if (!current()) return;
      this.onStatus(busy ? 'The live view has as many viewers as the camera serves; trying again\u2026'
        : 'The live view stopped; reconnecting\u2026');
      await this.onLost();
      await new Promise((resolve) => setTimeout(resolve, busy ? 2000 : 500));
      if (!current()) return;
    }
  }

  receive(headers, body) {
    const seq = Number(headers.get('x-frame-seq')) || 0;
    const s = this.stats;
    s.received++;
    if (!s.firstSeq) s.firstSeq = seq;
    s.lastSeq = seq;
    this.waiting = { seq, sentMs: Number(headers.get('x-frame-sent-ms')) || 0, body };
    if (!this.decoding) this.decodeWaiting();
  }

  async decodeWaiting() {
    this.decoding = true;
    while (this.waiting && this.running) {
      const frame = this.waiting;
      this.waiting = null;
      let bitmap;
      try {
        bitmap = await createImageBitmap(new Blob([frame.body], { type: 'image/jpeg' }), { imageOrientation: 'flipY' });
      } catch {
        continue; // a damaged frame is skipped
      }
      if (!this.running) {
        bitmap.close();
        break;
      }
      this.view.showBitmap(bitmap);
      this.painted = frame;
      this.onStatus(null);
    }
    this.decoding = false;
  }

  countPaint(now) {
    const frame = this.painted;
    if (!frame) return;
    this.painted = null;
    const s = this.stats;
    s.shown++;
    if (s.readyMs === null) {
      s.readyMs = now;
      document.body.dataset.live = 'ready';
    }
    if (frame.sentMs) {
      s.latencyMs.push(performance.timeOrigin + now - frame.sentMs);
      if (s.latencyMs.length > LATENCY_SAMPLES) s.latencyMs.shift();
    }
  }
}
