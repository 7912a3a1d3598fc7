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

test('tool bar position: clamped 14 px from both sides, stored as whole pixels', () => {
  // [left asked, bar width, area width] -> left used
  const cases = [
    [300.6, 400, 1000, 301],
    [2, 400, 1000, 14],
    [900, 400, 1000, 586],
    [100, 990, 1000, 14], // a bar wider than the area keeps its left margin
  ];
  for (const [left, barW, areaW, want] of cases) assert.strictEqual(L.clampBarLeft(left, barW, areaW), want, `${left}`);
  assert.strictEqual(L.storedBarLeft('120'), 120);
  assert.strictEqual(L.storedBarLeft(null), null);
  assert.strictEqual(L.storedBarLeft('12.5'), null);
  assert.strictEqual(L.storedBarLeft(''), null);
  assert.ok(!L.isDrag(2, 0));
  assert.ok(!L.isDrag(1, 1));
  assert.ok(L.isDrag(0, 3));
});

test('auto view follows the pointer when the picture overflows', () => {
  // A picture of 1600 in an area of 800: pointer at the left edge shows the left edge, at the
  // right edge the right edge, in the middle the middle.
  assert.strictEqual(L.followPan(0, 800, 1600), 0);
  assert.strictEqual(L.followPan(800, 800, 1600), -800);
  assert.strictEqual(L.followPan(400, 800, 1600), -400);
  assert.strictEqual(L.followPan(-50, 800, 1600), 0);
  assert.strictEqual(L.followPan(900, 800, 1600), -800);
  assert.strictEqual(L.followPan(400, 800, 800), null);
});

test('logon hand-off holds the recovery state until a picture 1.5 s after its start, at most 25 s', () => {
  const g = L.newGate();
  L.gateStartHandoff(g, 1000);
  assert.ok(L.gateInHandoff(g, 1000));
  assert.strictEqual(L.gatePicture(g, 2000), false); // too early: the hand-off goes on
  assert.ok(L.gateInHandoff(g, 2001));
  assert.strictEqual(L.gatePicture(g, 2500), true); // 1.5 s after the start ends it
  assert.ok(!L.gateInHandoff(g, 2501));
  const h = L.newGate();
  L.gateStartHandoff(h, 0);
  assert.ok(L.gateInHandoff(h, 24999));
  assert.ok(!L.gateInHandoff(h, 25000));
});

test('failure card holds until two pictures arrived after it; a hand-off clears its lock', () => {
  const g = L.newGate();
  assert.ok(L.gatePicture(g, 10)); // no card: a picture clears at once
  L.gateShowCard(g, 100);
  assert.ok(!L.gateCardMayClear(g));
  assert.strictEqual(L.gatePicture(g, 200), false);
  assert.strictEqual(L.gatePicture(g, 300), true);
  L.gateShowCard(g, 400); // shown again: counting starts over
  assert.strictEqual(L.gatePicture(g, 500), false);
  L.gateHideCard(g); // closed by the user
  assert.ok(L.gateCardMayClear(g));
  L.gateShowCard(g, 600);
  L.gateStartHandoff(g, 700);
  assert.ok(L.gateCardMayClear(g));
  assert.strictEqual(L.gatePicture(g, 800), false); // but the hand-off holds the first picture
});

test('Escape leaves the hosting window full screen, is left to the browser in its own', () => {
  assert.strictEqual(L.escapeAction(true, false), 'leave');
  assert.strictEqual(L.escapeAction(false, true), 'browser');
  assert.strictEqual(L.escapeAction(false, false), 'send');
});

test('H.264 decoder: hardware preferred, then the browser\'s choice once before giving up', () => {
  const meta = { width: 400, height: 300, avc_codec: 'avc1.42C015' };
  const d = new Uint8Array([1, 2]);
  assert.deepStrictEqual(L.decoderConfig(meta, true, d), {
    codec: 'avc1.42C015', codedWidth: 400, codedHeight: 300, hardwareAcceleration: 'prefer-hardware',
    optimizeForLatency: true, description: d,
  });
  const soft = L.decoderConfig({ width: 64, height: 32 }, false, null);
  assert.strictEqual(soft.codec, 'avc1.4D401F');
  assert.strictEqual(soft.hardwareAcceleration, 'no-preference');
  assert.ok(!('description' in soft));
  assert.strictEqual(L.h264Failure(true, 0), 'software');
  assert.strictEqual(L.h264Failure(true, 5), 'give_up'); // the hardware decoder worked, then failed
  assert.strictEqual(L.h264Failure(false, 0), 'give_up');
});

test('H.264 picture: the visible part the host names, else the whole decoded picture', () => {
  assert.deepStrictEqual(L.h264Visible({ width: 1920, height: 1088, view_w: 1920, view_h: 1080 }, 1920, 1088), { w: 1920, h: 1080 });
  assert.deepStrictEqual(L.h264Visible({ view_w: 1366, view_h: 768 }, 1376, 768), { w: 1366, h: 768 });
  // A decoder that already cut the picture to the visible part.
  assert.deepStrictEqual(L.h264Visible({ view_w: 1920, view_h: 1080 }, 1920, 1080), { w: 1920, h: 1080 });
  assert.deepStrictEqual(L.h264Visible({ width: 400, height: 304 }, 400, 304), { w: 400, h: 304 });
  assert.deepStrictEqual(L.h264Visible({ view_w: 1, view_h: 300 }, 400, 304), { w: 400, h: 304 });
  assert.deepStrictEqual(L.h264Visible({ view_w: 400, view_h: 320 }, 400, 304), { w: 400, h: 304 });
  assert.deepStrictEqual(L.h264Visible(undefined, 640, 480), { w: 640, h: 480 });
});

test('wheel zoom keeps the picture point under the pointer as far as the limits allow', () => {
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  // A 1000 × 500 area; fixed: the picture point under the pointer stays under it.
  const cases = [
    { name: 'in at the top-left corner', v: { scale: 1, panX: 0, panY: 0, x: 0, y: 0, frameW: 1000, frameH: 500 },
      f: 1.12, want: { zoom: 1.12, panX: 0, panY: 0 }, fixed: true },
    { name: 'in at the bottom-right corner', v: { scale: 1, panX: 0, panY: 0, x: 1000, y: 500, frameW: 1000, frameH: 500 },
      f: 1.12, want: { zoom: 1.12, panX: -120, panY: -60 }, fixed: true },
    { name: 'in at the centre', v: { scale: 1, panX: 0, panY: 0, x: 500, y: 250, frameW: 1000, frameH: 500 },
      f: 1.12, want: { zoom: 1.12, panX: -60, panY: -30 }, fixed: true },
    { name: 'out at the centre', v: { scale: 2, panX: -500, panY: -250, x: 500, y: 250, frameW: 1000, frameH: 500 },
      f: 1 / 1.12, want: { zoom: 2 / 1.12, panX: 500 - 1000 / 1.12, panY: 250 - 500 / 1.12 }, fixed: true },
    { name: 'out at a corner stops at the picture edge',
      v: { scale: 1.5, panX: 0, panY: 0, x: 1000, y: 500, frameW: 1000, frameH: 500 },
      f: 1 / 1.12, want: { zoom: 1.5 / 1.12, panX: 0, panY: 0 }, fixed: false },
    { name: 'in up to 4', v: { scale: 3.8, panX: -1000, panY: -500, x: 300, y: 200, frameW: 1000, frameH: 500 },
      f: 1.12, want: { zoom: 4, panX: 300 - 1300 * 4 / 3.8, panY: 200 - 700 * 4 / 3.8 }, fixed: true },
    { name: 'in at 4 changes nothing', v: { scale: 4, panX: -1000, panY: -500, x: 300, y: 200, frameW: 1000, frameH: 500 },
      f: 1.12, want: { zoom: 4, panX: -1000, panY: -500 }, fixed: true },
    { name: 'out down to 0.5', v: { scale: 0.55, panX: -600, panY: -300, x: 400, y: 100, frameW: 4000, frameH: 2000 },
      f: 1 / 1.12, want: { zoom: 0.5, panX: 400 - 1000 * 0.5 / 0.55, panY: 100 - 400 * 0.5 / 0.55 }, fixed: true },
    { name: 'out at 0.5 changes nothing', v: { scale: 0.5, panX: -600, panY: -300, x: 400, y: 100, frameW: 4000, frameH: 2000 },
      f: 1 / 1.12, want: { zoom: 0.5, panX: -600, panY: -300 }, fixed: true },
    { name: 'a picture smaller than the area stays centred', v: { scale: 1, panX: 300, panY: 150, x: 350, y: 200, frameW: 400, frameH: 200 },
      f: 1.12, want: { zoom: 1.12, panX: 276, panY: 138 }, fixed: false },
  ];
  for (const c of cases) {
    const v = Object.assign({ areaW: 1000, areaH: 500 }, c.v);
    const got = L.zoomAt(v, c.f);
    for (const k of ['zoom', 'panX', 'panY']) assert.ok(near(got[k], c.want[k]), `${c.name}: ${k} ${got[k]} != ${c.want[k]}`);
    const before = [(v.x - v.panX) / v.scale, (v.y - v.panY) / v.scale];
    const after = [(v.x - got.panX) / got.zoom, (v.y - got.panY) / got.zoom];
    const kept = near(before[0], after[0]) && near(before[1], after[1]);
    assert.strictEqual(kept, c.fixed, `${c.name}: picture point ${before} became ${after}`);
  }
});

test('wheel direction: up or left zooms in, a still wheel does nothing', () => {
  assert.strictEqual(L.wheelZoomFactor(-100, 0), 1.12);
  assert.strictEqual(L.wheelZoomFactor(3, 0), 1 / 1.12);
  assert.strictEqual(L.wheelZoomFactor(0, -40), 1.12); // Shift turned the wheel sideways
  assert.strictEqual(L.wheelZoomFactor(0, 40), 1 / 1.12);
  assert.strictEqual(L.wheelZoomFactor(0, 0), null);
  assert.strictEqual(L.clampZoom(0.3), 0.5);
  assert.strictEqual(L.clampZoom(9), 4);
});

test('the answer to a Ctrl+Alt+Del follows the acks of the keys sent before it', () => {
  const cad = L.newCadAnswers();
  cad.sent(17); cad.sent(17); cad.sent(24); cad.sent(17);
  assert.strictEqual(cad.ack({ applied: true }), null);
  assert.strictEqual(cad.ack({ applied: true, x: 10, y: 20 }), null);
  assert.strictEqual(cad.ack({ applied: true, x: 0, y: 0 }), null);
  assert.strictEqual(cad.ack({ applied: false, reason: 'sas.dll: not available' }), false);
  assert.strictEqual(cad.ack({ applied: true }), null);
  cad.sent(24);
  assert.strictEqual(cad.ack({ applied: true }), true);
  cad.sent(3); cad.sent(24); cad.reset();
  assert.strictEqual(cad.ack({ applied: true }), null);
});

test('stream rates are computed every 2 s and the counters restart', () => {
  const r = L.newRates(1000);
  L.rateCount(r, 1, 250000);
  L.rateCount(r, 0, 250000);
  L.rateCount(r, 29, 0);
  assert.strictEqual(L.rateTick(r, 2999), false);
  assert.strictEqual(r.fps, 0);
  assert.strictEqual(L.rateTick(r, 3000), true);
  assert.strictEqual(r.fps, 15);
  assert.strictEqual(r.mbps, 2);
  assert.deepStrictEqual([r.frames, r.bytes, r.since], [0, 0, 3000]);
  assert.strictEqual(L.rateTick(r, 5000), true);
  assert.deepStrictEqual([r.fps, r.mbps], [0, 0]);
});

test('edge signs show where the picture goes on past the area', () => {
  // 1920 × 1080 at 0.833 (1600 × 900) in 1400 × 900, at the left edge: more on the right.
  assert.deepStrictEqual(L.overflowEdges(0, 0, 1600, 900, 1400, 900), { left: false, right: true, top: false, bottom: false });
  assert.deepStrictEqual(L.overflowEdges(-200, 0, 1600, 900, 1400, 900), { left: true, right: false, top: false, bottom: false });
  assert.deepStrictEqual(L.overflowEdges(100, 50, 800, 600, 1000, 700), { left: false, right: false, top: false, bottom: false });
  assert.deepStrictEqual(L.overflowEdges(-10, -10, 1200, 900, 1000, 700), { left: true, right: true, top: true, bottom: true });
});

test('a choice of files is refused while another upload runs or waits', () => {
  assert.strictEqual(L.uploadBusy(null, 0), false);
  assert.strictEqual(L.uploadBusy({ id: 1 }, 0), true);
  assert.strictEqual(L.uploadBusy(null, 2), true);
});

test('an H.264 picture shows the view size of its frame, padding rows and columns cut', () => {
  const cases = [
    [[1920, 1088, 1920, 1080], { w: 1920, h: 1080 }],
    [[1376, 768, 1366, 768], { w: 1366, h: 768 }],
    [[1920, 1088, 0, 0], { w: 1920, h: 1088 }],
    [[1920, 1088, 1, 1080], { w: 1920, h: 1088 }],
    [[1920, 1088, 1920, 1100], { w: 1920, h: 1088 }],
    [[960, 1088, 2000, 1080], { w: 960, h: 1088 }],
  ];
  for (const [[pw, ph, vw, vh], want] of cases) {
    assert.deepStrictEqual(L.h264Visible({ view_w: vw, view_h: vh }, pw, ph), want, [pw, ph, vw, vh].join(' '));
  }
});
