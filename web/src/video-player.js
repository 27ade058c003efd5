// A video file played into the 360 view: play/pause, a seek bar and its time. The browser fetches
// the file in Range requests as it plays and seeks.
import * as format from './format.js';

export class VideoPlayer {
  constructor({ bar, play, seek, time }) {
    this.el = { bar, play, seek, time };
    this.video = null;
    this.seeking = false;
    play.addEventListener('click', () => {
      if (!this.video) return;
      if (this.video.paused) this.video.play().catch(() => {});
      else this.video.pause();
    });
    seek.addEventListener('input', () => {
      const v = this.video;
      if (v && Number.isFinite(v.duration)) v.currentTime = (seek.value / 1000) * v.duration;
    });
  }

  // Resolves with the video element once its first frame can be shown.
  open(url) {
    this.close();
    const video = document.createElement('video');
    video.playsInline = true;
    video.preload = 'auto';
    video.loop = false;
    video.src = url;
    this.video = video;
    video.addEventListener('timeupdate', () => this.showTime());
    video.addEventListener('play', () => this.showTime());
    video.addEventListener('pause', () => this.showTime());
    this.el.bar.hidden = false;
    return new Promise((resolve, reject) => {
      video.addEventListener('loadeddata', () => {
        if (this.video !== video) return reject(new Error('closed'));
        video.play().catch(() => {});
        this.showTime();
        resolve(video);
      }, { once: true });
      video.addEventListener('error', () => reject(new Error(video.error?.message || 'the video cannot be played')), { once: true });
    });
  }

  showTime() {
    const v = this.video;
    if (!v) return;
    const duration = Number.isFinite(v.duration) ? v.duration : 0;
    this.el.time.textContent = `${format.clock(v.currentTime)} / ${format.clock(duration)}`;
    this.el.seek.value = duration ? String(Math.round((v.currentTime / duration) * 1000)) : '0';
    this.el.play.textContent = v.paused ? 'Play' : 'Pause';
  }

  close() {
    if (!this.video) return;
    this.video.pause();
    this.video.removeAttribute('src');
    this.video.load();
    this.video = null;
    this.el.bar.hidden = true;
  }
}
