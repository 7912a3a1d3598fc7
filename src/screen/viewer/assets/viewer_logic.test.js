'use strict';
const test = require('node:test');
const assert = require('node:assert');
const L = require('./viewer_logic.js');

test('reconnect delays grow by 1.7 up to 10 s', () => {
  assert.deepStrictEqual([0, 1, 2].map(L.reconnectDelay), [500, 850, 1445]);
  assert.strictEqual(L.reconnectDelay(20), 10000);
});

test('auto view snaps to 100% between 0.85 and 1', () => {
  assert.strictEqual(L.viewScale('auto', 3000, 1700, 3000, 1920, 1, 1), 1);
  assert.ok(Math.abs(L.viewScale('auto', 3000, 1500, 3000, 1920, 1, 1) - 0.78125) < 1e-9);
  assert.strictEqual(L.viewScale('one', 1, 1, 1, 1, 2, 1), 0.5);
  assert.strictEqual(L.viewScale('fit', 1000, 500, 2000, 2000, 1, 1), 0.25);
});

test('reconnecting texts', () => {
  assert.strictEqual(L.reconnectingText('reconnecting', 'new_session', 3), 'Открываю новый сеанс… · попытка 3');
  assert.strictEqual(L.reconnectingText('reconnecting', 'new_session', 1), 'Открываю новый сеанс…');
  assert.strictEqual(L.reconnectingText('reconnecting', 'attach', 0), 'Подключаюсь к удалённому ПК…');
});

test('fatal statuses', () => {
  assert.ok(L.isFatalStatus('error', 'HTTP 401 Unauthorized'));
  assert.ok(!L.isFatalStatus('error', 'timeout'));
  assert.ok(L.isFatalStatus('ended', ''));
});

test('quality of presets and tiers', () => {
  const base = { hostW: 1920, areaW: 1200, scale: 0.5, dpr: 1, preset: 'auto', tier: 2 };
  assert.deepStrictEqual(L.quality(base), [1920, 78, 30]);
  assert.deepStrictEqual(L.quality(Object.assign({}, base, { tier: 0 })), [1200, 55, 12]);
  assert.deepStrictEqual(L.quality(Object.assign({}, base, { preset: 'low' })), [960, 50, 15]);
});

test('two congested reports step down one tier', () => {
  let s = { tier: 2, congestedCount: 0, lastCongest: 0, lastStep: 0 };
  s = L.adapt(s, { target_fps: 30, skipped: 100, codec: 'jpeg' }, 1000);
  assert.strictEqual(s.tier, 2);
  s = L.adapt(s, { target_fps: 30, skipped: 100, codec: 'jpeg' }, 2000);
  assert.strictEqual(s.tier, 1);
  s = L.adapt(s, { target_fps: 30 }, 5000);
  assert.strictEqual(s.tier, 1);  // too soon after the congestion
  s = L.adapt(s, { target_fps: 30 }, 2000 + 30000);
  assert.strictEqual(s.tier, 2);
});

test('rectangles: a JPEG past the end drops the message', () => {
  const m = new Uint8Array([25, 0, 10, 0, 10, 0, 1, 0, 1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 2, 0xff, 0xd8]);
  const r = L.parseRects(m);
  assert.deepStrictEqual([r.w, r.rects.length, r.rects[0].x, r.rects[0].jpeg.length], [10, 1, 1, 2]);
  assert.strictEqual(L.parseRects(m.subarray(0, m.length - 1)), null);
});

test('click stabilising', () => {
  const first = { x: 100, y: 100, t: 0, button: 0 };
  assert.deepStrictEqual(L.stabilisePress(first, { x: 103, y: 104, t: 400, button: 0 }), { x: 100, y: 100 });
  assert.deepStrictEqual(L.stabilisePress(first, { x: 103, y: 104, t: 600, button: 0 }), { x: 103, y: 104 });
});

test('keys: AltGr+Q is a character, Ctrl+C goes as scan codes', () => {
  const at = L.keyEvent('auto', { key: '@', code: 'KeyQ', keyCode: 81, ctrlKey: true, altKey: true }, true);
  assert.deepStrictEqual(Array.from(at.subarray(5)), [3, 1, 0, 0, 0, 0, 0, 0, 0, 64]);
  const ctrl = L.keyEvent('auto', { key: 'Control', code: 'ControlLeft', keyCode: 17, ctrlKey: true }, true);
  assert.deepStrictEqual(Array.from(ctrl.subarray(5, 7)).concat([ctrl[9], ctrl[10]]), [2, 1, 0, 0x1d]);
  const c = L.keyEvent('auto', { key: 'c', code: 'KeyC', keyCode: 67, ctrlKey: true }, true);
  assert.strictEqual(c[10], 0x2e);
  const right = L.keyEvent('scan', { key: 'ArrowRight', code: 'ArrowRight', keyCode: 39 }, false);
  assert.deepStrictEqual([right[5], right[6], right[10]], [2, 2, 0x4d]);
});

test('mouse message layout', () => {
  assert.deepStrictEqual(Array.from(L.mouseMsg(258, 3, 1, 1, -1)), [2, 0, 0, 0, 7, 1, 2, 0, 3, 1, 1, 255]);
});
