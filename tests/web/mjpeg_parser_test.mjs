// The page's multipart reader, fed the stream shapes cameras send, in chunks of every size.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MultipartParser, boundaryOf } from '../../web/src/mjpeg.js';

const enc = (s) => new TextEncoder().encode(s);
const concat = (parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

// JPEG-like bodies holding what could be taken for a header end or a delimiter
const bodies = [
  concat([Uint8Array.of(0xff, 0xd8), enc('\r\n\r\n--'), Uint8Array.of(0, 13, 10, 0xff, 0xd9)]),
  concat([Uint8Array.of(0xff, 0xd8), new Uint8Array(70000).fill(0x2d), Uint8Array.of(0xff, 0xd9)]),
  Uint8Array.of(0xff, 0xd8, 0xff, 0xd9),
];

function stream({ delimiter, lengths }) {
  return concat(bodies.flatMap((body, i) => [
    enc(`${i ? '\r\n' : ''}${delimiter}\r\nContent-Type: image/jpeg\r\n`),
    enc(lengths ? `Content-Length: ${body.length}\r\nX-Frame-Seq: ${i + 1}\r\n\r\n` : `X-Frame-Seq: ${i + 1}\r\n\r\n`),
    body,
  ]).concat([enc(`\r\n${delimiter}\r\n`)]));
}

const shapes = [
  { name: 'RFC 2046 delimiter with lengths', type: 'multipart/x-mixed-replace; boundary=frame', delimiter: '--frame', lengths: true },
  { name: 'RFC 2046 delimiter, no lengths', type: 'multipart/x-mixed-replace;boundary="frame"', delimiter: '--frame', lengths: false },
  {
    name: 'bare delimiter, no lengths', type: 'multipart/x-mixed-replace; boundary=---osclivepreview---',
    delimiter: '---osclivepreview---', lengths: false,
  },
];

for (const shape of shapes) {
  test(shape.name, () => {
    const bytes = stream(shape);
    for (const chunk of [1, 7, 4096, bytes.length]) {
      const parts = [];
      const parser = new MultipartParser(boundaryOf(shape.type), (headers, body) => parts.push({ headers, body }));
      for (let at = 0; at < bytes.length; at += chunk) parser.push(bytes.subarray(at, at + chunk));
      assert.equal(parts.length, bodies.length, `chunks of ${chunk}`);
      parts.forEach((p, i) => {
        assert.deepEqual(p.body, bodies[i], `part ${i + 1}, chunks of ${chunk}`);
        assert.equal(p.headers.get('x-frame-seq'), String(i + 1));
        assert.equal(p.headers.get('content-type'), 'image/jpeg');
      });
    }
  });
}
