// A 360 view of one equirectangular texture (a live frame, a picture or a video) drawn with three.js:
// inside a sphere, or flat as the whole 2:1 image. Drag or swipe to look around, wheel or pinch to zoom.
import {
  Mesh,
  MeshBasicMaterial,
  OrthographicCamera,
  PerspectiveCamera,
  PlaneGeometry,
  Scene,
  SphereGeometry,
  SRGBColorSpace,
  Texture,
  VideoTexture,
  WebGLRenderer,
} from 'three';

const MIN_FOV = 25;
const MAX_FOV = 110;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export class SphereView {
  constructor(container) {
    this.container = container;
    this.renderer = new WebGLRenderer({ antialias: false, alpha: false, powerPreference: 'high-performance' });
    this.renderer.setClearColor(0x0d1117);
    this.canvas = this.renderer.domElement;
    this.canvas.className = 'sphere-canvas';
    container.appendChild(this.canvas);
    this.maxTextureSize = this.renderer.capabilities.maxTextureSize;

    this.material = new MeshBasicMaterial({ color: 0xffffff });
    const sphere = new SphereGeometry(10, 64, 32);
    sphere.scale(-1, 1, 1); // seen from inside, not mirrored
    this.sphereScene = new Scene();
    this.sphereScene.add(new Mesh(sphere, this.material));
    this.camera = new PerspectiveCamera(75, 2, 0.1, 100);
    this.flatScene = new Scene();
    this.flatScene.add(new Mesh(new PlaneGeometry(2, 1), this.material));
    this.flatCamera = new OrthographicCamera(-1, 1, 0.5, -0.5, -1, 1);

    this.flat = false;
    this.lon = 0; // degrees, 0 looks at the middle of the image
    this.lat = 0;
    this.fov = 75;
    this.flatZoom = 1;
    this.flatX = 0;
    this.flatY = 0;
    this.texture = null;
    this.video = null;
    this.renderPending = false;
    this.paintListeners = [];

    this.listenForGestures();
    new ResizeObserver(() => this.resize()).observe(container);
    this.resize();
  }

  // Takes an ImageBitmap decoded with imageOrientation "flipY"; the previous one is closed once replaced.
  showBitmap(bitmap) {
    this.dropVideo();
    const t = this.texture;
    if (t && !t.isVideoTexture && t.image && t.image.width === bitmap.width && t.image.height === bitmap.height) {
      const old = t.image;
      t.image = bitmap;
      t.needsUpdate = true;
      this.requestRender(() => old.close?.());
    } else {
      const texture = new Texture(bitmap);
      texture.flipY = false;
      texture.colorSpace = SRGBColorSpace;
      texture.generateMipmaps = false;
      texture.needsUpdate = true;
      this.setTexture(texture);
    }
  }

  showVideo(video) {
    this.dropVideo();
    this.video = video;
    const texture = new VideoTexture(video);
    texture.colorSpace = SRGBColorSpace;
    texture.generateMipmaps = false;
    this.setTexture(texture);
    const onFrame = () => {
      if (this.video !== video) return;
      this.requestRender();
      video.requestVideoFrameCallback(onFrame);
    };
    if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(onFrame);
    else video.addEventListener('timeupdate', () => this.requestRender());
  }

  clear() {
    this.dropVideo();
    this.setTexture(null);
  }

  dropVideo() {
    this.video = null;
  }

  setTexture(texture) {
    const old = this.texture;
    this.texture = texture;
    this.material.map = texture;
    this.material.color.set(texture ? 0xffffff : 0x0d1117);
    this.material.needsUpdate = true;
    this.requestRender(() => {
      if (old) {
        if (!old.isVideoTexture) old.image?.close?.();
        old.dispose();
      }
    });
  }

  setFlat(flat) {
    this.flat = flat;
    this.requestRender();
  }

  // Calls after the next render; listener(timestampMs) for every render from now on with onPaint.
  onPaint(listener) {
    this.paintListeners.push(listener);
  }

  requestRender(after) {
    if (after) (this.afterRender ??= []).push(after);
    if (this.renderPending) return;
    this.renderPending = true;
    requestAnimationFrame(() => this.render());
  }

  render() {
    this.renderPending = false;
    if (this.flat) {
      this.fitFlatCamera();
      this.renderer.render(this.flatScene, this.flatCamera);
    } else {
      this.aimCamera();
      this.renderer.render(this.sphereScene, this.camera);
    }
    const after = this.afterRender;
    this.afterRender = null;
    after?.forEach((f) => f());
    const now = performance.now();
    for (const listener of this.paintListeners) listener(now);
  }

  aimCamera() {
    const phi = ((90 - this.lat) * Math.PI) / 180;
    // lon 0 faces the image's centre column (u = 0.5 lies along -x inside the mirrored sphere)
    const theta = ((this.lon + 180) * Math.PI) / 180;
    this.camera.fov = this.fov;
    this.camera.updateProjectionMatrix();
    this.camera.lookAt(Math.sin(phi) * Math.cos(theta), Math.cos(phi), Math.sin(phi) * Math.sin(theta));
  }

  fitFlatCamera() {
    const aspect = this.aspect;
    const halfH = (0.5 * Math.max(1, 2 / aspect)) / this.flatZoom;
    const halfW = halfH * aspect;
    const c = this.flatCamera;
    c.left = this.flatX - halfW;
    c.right = this.flatX + halfW;
    c.top = this.flatY + halfH;
    c.bottom = this.flatY - halfH;
    c.updateProjectionMatrix();
  }

  resize() {
    const w = Math.max(1, this.container.clientWidth);
    const h = Math.max(1, this.container.clientHeight);
    this.aspect = w / h;
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    this.renderer.setSize(w, h, false);
    this.camera.aspect = this.aspect;
    this.requestRender();
  }

  look(dxPixels, dyPixels) {
    const h = Math.max(1, this.container.clientHeight);
    if (this.flat) {
      const unit = (Math.max(1, 2 / this.aspect) / this.flatZoom) / h;
      this.flatX = clamp(this.flatX - dxPixels * unit, -1, 1);
      this.flatY = clamp(this.flatY + dyPixels * unit, -0.5, 0.5);
    } else {
      const degreesPerPixel = this.fov / h;
      this.lon = (this.lon - dxPixels * degreesPerPixel + 540) % 360 - 180;
      this.lat = clamp(this.lat + dyPixels * degreesPerPixel, -85, 85);
    }
    this.requestRender();
  }

  zoom(factor) {
    if (this.flat) {
      this.flatZoom = clamp(this.flatZoom / factor, 1, 8);
      if (this.flatZoom === 1) this.flatX = this.flatY = 0;
    } else {
      this.fov = clamp(this.fov * factor, MIN_FOV, MAX_FOV);
    }
    this.requestRender();
  }

  listenForGestures() {
    const pointers = new Map();
    let pinch = 0;
    const spread = () => {
      const [a, b] = [...pointers.values()];
      return Math.hypot(a.x - b.x, a.y - b.y);
    };
    const c = this.canvas;
    c.addEventListener('pointerdown', (e) => {
      c.setPointerCapture(e.pointerId);
      pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
      if (pointers.size === 2) pinch = spread();
    });
    c.addEventListener('pointermove', (e) => {
      const p = pointers.get(e.pointerId);
      if (!p) return;
      if (pointers.size === 1) this.look(e.clientX - p.x, e.clientY - p.y);
      p.x = e.clientX;
      p.y = e.clientY;
      if (pointers.size === 2) {
        const now = spread();
        if (pinch > 0 && now > 0) this.zoom(pinch / now);
        pinch = now;
      }
    });
    const up = (e) => {
      pointers.delete(e.pointerId);
      pinch = 0;
    };
    c.addEventListener('pointerup', up);
    c.addEventListener('pointercancel', up);
    // arrows look around, + and - zoom (the canvas takes the focus when clicked or tabbed to)
    c.tabIndex = 0;
    c.setAttribute('aria-label', '360 view: drag or use the arrow keys to look around, + and - to zoom');
    const keys = { ArrowLeft: [-40, 0], ArrowRight: [40, 0], ArrowUp: [0, -40], ArrowDown: [0, 40] };
    c.addEventListener('keydown', (e) => {
      if (keys[e.key]) this.look(-keys[e.key][0], -keys[e.key][1]);
      else if (e.key === '+' || e.key === '=') this.zoom(1 / 1.15);
      else if (e.key === '-') this.zoom(1.15);
      else return;
      e.preventDefault();
    });
    c.addEventListener(
      'wheel',
      (e) => {
        e.preventDefault();
        this.zoom(Math.exp(clamp(e.deltaY, -200, 200) * 0.002));
      },
      { passive: false },
    );
  }
}
