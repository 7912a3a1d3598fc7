'use strict';
// Pure logic of the viewer page: no DOM, so node's test runner can check it.
const QelViewerLogic = (() => {
  const PRESETS = {
    low: { name: 'Низкое', q: 50, fps: 15, width: (hw) => Math.min(hw, Math.max(640, Math.round(hw * 0.5))) },
    med: { name: 'Среднее', q: 70, fps: 24, width: (hw) => Math.min(hw, Math.max(960, Math.round(hw * 0.75))) },
    high: { name: 'Высокое', q: 85, fps: 30, width: (hw) => hw },
    max: { name: 'Макс', q: 95, fps: 30, width: (hw) => hw },
  };
  const TIERS = [
    { q: 55, fps: 12, cap: 1280 },
    { q: 65, fps: 20, cap: 1600 },
    { q: 78, fps: 30, cap: 0 },
    { q: 88, fps: 30, cap: 0 },
  ];

  function reconnectDelay(attempt) {
    return Math.min(10000, Math.round(500 * Math.pow(1.7, attempt)));
  }

  // Scale of the picture for a view mode.
  function viewScale(mode, areaW, areaH, frameW, frameH, dpr, zoom) {
    const one = 1 / Math.max(1, dpr || 1);
    switch (mode) {
      case 'fit': return Math.min(areaW / frameW, areaH / frameH);
      case 'fill': return Math.max(areaW / frameW, areaH / frameH);
      case 'one': return one;
      case 'custom': return zoom;
      default: {
        const s = areaH / frameH;
        if (s < one && s >= 0.85 * one) return one;
        return s;
      }
    }
  }

  // The quality triple [width, quality, fps] to send.
  function quality(opts) {
    const hostW = opts.hostW || opts.pictureW || 1280;
    const r = Math.min(2, Math.max(1, opts.dpr || 1));
    const need = Math.ceil(Math.max(opts.areaW * r, hostW * Math.min(opts.scale * r, 1)));
    let width = Math.max(640, Math.min(hostW, 2560, need));
    let q, fps;
    if (opts.preset !== 'auto' && PRESETS[opts.preset]) {
      const p = PRESETS[opts.preset];
      q = p.q; fps = p.fps; width = p.width(hostW);
    } else {
      const t = TIERS[opts.tier];
      q = t.q; fps = t.fps;
      width = t.cap ? Math.min(width, t.cap, hostW) : hostW;
    }
    width = Math.max(640, Math.min(width, Math.min(hostW, 2560)));
    return [width, q, fps];
  }

  // One auto-adaptation step; returns the new state {tier, congestedCount, lastCongest, lastStep, send}.
  function adapt(state, stats, now) {
    const s = Object.assign({}, state, { send: false });
    const maxRate = stats.codec === 'h264' ? 30 : 20;
    const rate = Math.min(maxRate, Math.max(1, stats.target_fps || TIERS[s.tier].fps));
    const congested = (stats.skipped || 0) >= rate * 5 * 0.5 || (stats.send_ms || 0) > 0.8 * 1000 / rate ||
      (state.decoderQueue || 0) > 3 || (state.undrawn || 0) >= 2;
    if (congested) {
      s.lastCongest = now;
      s.congestedCount++;
      if (s.congestedCount >= 2) {
        if (s.tier > 0) s.tier--;
        s.congestedCount = 0;
        s.lastStep = now;
        s.send = true;
      }
      return s;
    }
    s.congestedCount = 0;
    const wait = s.lastCongest && now - s.lastCongest < 60000 ? 30000 : 8000;
    if (s.tier < 3 && now - (s.lastCongest || 0) >= wait && now - (s.lastStep || 0) >= wait) {
      s.tier++;
      s.lastStep = now;
    }
    s.send = true;
    return s;
  }

  function reconnectingText(state, phase, attempt) {
    let t;
    if (state === 'connecting') t = 'подключение…';
    else if (phase === 'new_session') t = 'Открываю новый сеанс…';
    else if (phase === 'wait_host') t = 'Ожидаю ответ агента на удалённом ПК…';
    else if (phase === 'probe') t = 'Проверяю связь с сервером…';
    else t = 'Подключаюсь к удалённому ПК…';
    if (attempt > 1) t += ' · попытка ' + attempt;
    return t;
  }

  const FATAL = ['unauthorized', 'истек', 'expired', 'сессия закрыта', 'session closed', 'not found',
    'сеанс был отключен', 'переподключитесь', 'нет доступа'];
  function isFatalStatus(state, error) {
    if (state === 'ended' || state === 'closed') return true;
    if (state !== 'error') return false;
    const e = String(error || '').toLowerCase();
    return FATAL.some((w) => e.includes(w));
  }
  function isKick(text) {
    const t = String(text || '').toLowerCase();
    return t.includes('сеанс был отключен') || t.includes('сессия закрыта') || t.includes('session closed');
  }

  // Binary 25: {w, h, rects: [{x, y, w, h, jpeg}]}, or null when a JPEG runs past the end.
  function parseRects(u8) {
    const dv = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
    if (u8.length < 7) return null;
    const w = dv.getUint16(1), h = dv.getUint16(3), count = dv.getUint16(5);
    const rects = [];
    let off = 7;
    for (let i = 0; i < count; i++) {
      if (u8.length - off < 12) break;
      const x = dv.getUint16(off), y = dv.getUint16(off + 2), rw = dv.getUint16(off + 4), rh = dv.getUint16(off + 6);
      const len = dv.getUint32(off + 8);
      off += 12;
      if (off + len > u8.length) return null;
      rects.push({ x, y, w: rw, h: rh, jpeg: u8.subarray(off, off + len) });
      off += len;
    }
    return { w, h, rects };
  }

  // Binary 20: {meta, sample} or null.
  function parseH264(u8) {
    if (u8.length < 3) return null;
    const n = (u8[1] << 8) | u8[2];
    if (3 + n > u8.length) return null;
    let meta;
    try { meta = JSON.parse(new TextDecoder().decode(u8.subarray(3, 3 + n))); } catch (e) { return null; }
    const sample = u8.subarray(3 + n);
    if (!meta || !meta.width || !meta.height || sample.length === 0) return null;
    return { meta, sample };
  }

  function frame(type, payload) {
    const out = new Uint8Array(5 + payload.length);
    out[0] = type;
    new DataView(out.buffer).setUint32(1, payload.length);
    out.set(payload, 5);
    return out;
  }
  function mouseMsg(x, y, buttons, action, wheel) {
    const p = new Uint8Array(7);
    const dv = new DataView(p.buffer);
    dv.setUint16(0, Math.max(0, Math.min(65535, x)));
    dv.setUint16(2, Math.max(0, Math.min(65535, y)));
    p[4] = buttons; p[5] = action; dv.setInt8(6, wheel || 0);
    return frame(2, p);
  }
  function keyMsg(kind, flags, vk, scan, cp) {
    const p = new Uint8Array(10);
    const dv = new DataView(p.buffer);
    p[0] = kind; p[1] = flags; dv.setUint16(2, vk || 0); dv.setUint16(4, scan || 0); dv.setUint32(6, cp || 0);
    return frame(17, p);
  }

  // Click stabilising: the position a press is sent at.
  function stabilisePress(last, press) {
    if (last && last.button === press.button && press.t - last.t <= 500 &&
        Math.hypot(press.x - last.x, press.y - last.y) <= 6) return { x: last.x, y: last.y };
    return { x: press.x, y: press.y };
  }

  const SCAN = {
    Escape: 0x01, Digit1: 0x02, Digit2: 0x03, Digit3: 0x04, Digit4: 0x05, Digit5: 0x06, Digit6: 0x07, Digit7: 0x08,
    Digit8: 0x09, Digit9: 0x0a, Digit0: 0x0b, Minus: 0x0c, Equal: 0x0d, Backspace: 0x0e, Tab: 0x0f,
    KeyQ: 0x10, KeyW: 0x11, KeyE: 0x12, KeyR: 0x13, KeyT: 0x14, KeyY: 0x15, KeyU: 0x16, KeyI: 0x17, KeyO: 0x18,
    KeyP: 0x19, BracketLeft: 0x1a, BracketRight: 0x1b, Enter: 0x1c, ControlLeft: 0x1d, KeyA: 0x1e, KeyS: 0x1f,
    KeyD: 0x20, KeyF: 0x21, KeyG: 0x22, KeyH: 0x23, KeyJ: 0x24, KeyK: 0x25, KeyL: 0x26, Semicolon: 0x27,
    Quote: 0x28, Backquote: 0x29, ShiftLeft: 0x2a, Backslash: 0x2b, KeyZ: 0x2c, KeyX: 0x2d, KeyC: 0x2e,
    KeyV: 0x2f, KeyB: 0x30, KeyN: 0x31, KeyM: 0x32, Comma: 0x33, Period: 0x34, Slash: 0x35, ShiftRight: 0x36,
    NumpadMultiply: 0x37, AltLeft: 0x38, Space: 0x39, CapsLock: 0x3a, F1: 0x3b, F2: 0x3c, F3: 0x3d, F4: 0x3e,
    F5: 0x3f, F6: 0x40, F7: 0x41, F8: 0x42, F9: 0x43, F10: 0x44, Pause: 0x45, ScrollLock: 0x46, Numpad7: 0x47,
    Numpad8: 0x48, Numpad9: 0x49, NumpadSubtract: 0x4a, Numpad4: 0x4b, Numpad5: 0x4c, Numpad6: 0x4d,
    NumpadAdd: 0x4e, Numpad1: 0x4f, Numpad2: 0x50, Numpad3: 0x51, Numpad0: 0x52, NumpadDecimal: 0x53,
    IntlBackslash: 0x56, F11: 0x57, F12: 0x58,
  };
  const SCAN_EXT = {
    ControlRight: 0x1d, AltRight: 0x38, MetaLeft: 0x5b, MetaRight: 0x5c, ContextMenu: 0x5d, Insert: 0x52,
    Delete: 0x53, Home: 0x47, End: 0x4f, PageUp: 0x49, PageDown: 0x51, ArrowUp: 0x48, ArrowLeft: 0x4b,
    ArrowDown: 0x50, ArrowRight: 0x4d, NumpadDivide: 0x35, NumpadEnter: 0x1c, PrintScreen: 0x37, NumLock: 0x45,
  };
  function scanCode(code) {
    if (code in SCAN_EXT) return { scan: SCAN_EXT[code], ext: true };
    if (code in SCAN) return { scan: SCAN[code], ext: false };
    return null;
  }

  // The key message for a key event {key, code, keyCode, ctrlKey, altKey, metaKey, isComposing}, or null.
  function keyEvent(mode, ev, down) {
    const flags = down ? 1 : 0;
    const asScan = () => {
      const s = scanCode(ev.code);
      if (!s) return keyMsg(1, flags, ev.keyCode, 0, 0);
      return keyMsg(2, flags | (s.ext ? 2 : 0), 0, s.scan, 0);
    };
    if (mode === 'vk') return keyMsg(1, flags, ev.keyCode, 0, 0);
    if (mode === 'scan') return asScan();
    if (ev.isComposing || ev.key === 'Dead' || ev.key === 'Process') return null;
    const chars = Array.from(ev.key || '');
    if (chars.length === 1 && chars[0].codePointAt(0) > 31) {
      const latinOrDigit = /^[A-Za-z0-9]$/.test(ev.key);
      const altGr = ev.altKey && ev.ctrlKey && !latinOrDigit;
      const shortcut = ev.metaKey || (ev.ctrlKey && !altGr);
      if (!shortcut) return keyMsg(3, flags, 0, 0, chars[0].codePointAt(0));
    }
    return asScan();
  }

  // Latency estimate after one drawn JPEG frame.
  function latency(old, gapMS, undrawn) {
    const sample = Math.min(800, Math.max(18, gapMS * (1 + 0.35 * undrawn)));
    return old == null ? sample : 0.7 * old + 0.3 * sample;
  }

  // --- tool bar position
  // The bar's left edge, kept 14 px from both sides of the picture area, in whole pixels.
  function clampBarLeft(left, barW, areaW) {
    return Math.round(Math.max(14, Math.min(areaW - barW - 14, left)));
  }
  // The stored left edge, or null (centred) when none or not a whole number is stored.
  function storedBarLeft(text) {
    return typeof text === 'string' && /^-?[0-9]+$/.test(text) ? parseInt(text, 10) : null;
  }
  // A press on the bar becomes a drag once the pointer moved more than 2 px.
  function isDrag(dx, dy) {
    return Math.hypot(dx, dy) > 2;
  }

  // --- auto view
  // Pan offset along one axis that shows the picture at the pointer's relative place in the
  // area (pointer at the left edge shows the picture's left edge); null when the picture fits.
  function followPan(pointer, areaSize, pictureSize) {
    if (pictureSize <= areaSize) return null;
    const rel = Math.min(1, Math.max(0, pointer / areaSize));
    return (areaSize - pictureSize) * rel || 0;
  }

  // --- zoom and pan
  const ZOOM_MIN = 0.5, ZOOM_MAX = 4;
  function clampZoom(z) {
    return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));
  }
  // Pan offset along one axis: a picture larger than the area cannot be moved past its edges, a
  // smaller one is centred.
  function clampPan(pan, areaSize, pictureSize) {
    if (pictureSize > areaSize) return Math.min(0, Math.max(areaSize - pictureSize, pan));
    return (areaSize - pictureSize) / 2;
  }
  // Zooms by factor f around the area point (v.x, v.y) under the pointer: the picture point
  // there stays there as far as the zoom limits and the pan limits allow. v holds the shown
  // scale and pan and the area and frame sizes; returns {zoom, panX, panY}.
  function zoomAt(v, f) {
    const zoom = clampZoom(v.scale * f);
    const r = zoom / v.scale;
    const axis = (p, pan, areaSize, frameSize) => clampPan(p - (p - pan) * r, areaSize, frameSize * zoom);
    return { zoom, panX: axis(v.x, v.panX, v.areaW, v.frameW), panY: axis(v.y, v.panY, v.areaH, v.frameH) };
  }
  // The wheel's zoom factor: up (or left) zooms in. A browser may turn a wheel turned with Shift
  // into a sideways one, so the sideways delta counts when there is no vertical one. Null when
  // neither moved.
  function wheelZoomFactor(deltaY, deltaX) {
    const d = deltaY || deltaX || 0;
    if (d === 0) return null;
    return d < 0 ? 1.12 : 1 / 1.12;
  }

  // --- recovery gate: the failure card's lock and the logon hand-off
  const HANDOFF_MS = 25000;
  const HANDOFF_MIN_MS = 1500;
  function newGate() {
    return { card: false, cardAt: 0, picsSinceCard: 0, lastPicAt: 0, handoffStart: 0, handoffUntil: 0 };
  }
  function gateShowCard(g, now) {
    g.card = true; g.cardAt = now; g.picsSinceCard = 0;
  }
  function gateHideCard(g) {
    g.card = false;
  }
  // The card may be cleared when it is not shown, or once 2 pictures arrived after it was shown.
  function gateCardMayClear(g) {
    return !g.card || (g.picsSinceCard >= 2 && g.lastPicAt >= g.cardAt);
  }
  // A logon hand-off hides the card, clears its lock and holds the recovery state for 25 s.
  function gateStartHandoff(g, now) {
    g.card = false; g.handoffStart = now; g.handoffUntil = now + HANDOFF_MS;
  }
  function gateInHandoff(g, now) {
    return now < g.handoffUntil;
  }
  // Notes a picture; true when it may clear the recovery state (card hidden, status live).
  // A picture ends a hand-off only from 1.5 s after the hand-off started.
  function gatePicture(g, now) {
    if (g.card) { g.picsSinceCard++; g.lastPicAt = now; }
    if (gateInHandoff(g, now)) {
      if (now - g.handoffStart < HANDOFF_MIN_MS) return false;
      g.handoffUntil = 0;
    }
    return gateCardMayClear(g);
  }

  // --- keys the page keeps
  // What Escape does: 'leave' the hosting window's full screen, 'browser' (left to the browser's
  // own full screen, not sent) or 'send' to the host.
  function escapeAction(hostFull, browserFull) {
    if (hostFull) return 'leave';
    if (browserFull) return 'browser';
    return 'send';
  }

  // --- H.264 in the browser
  // The video decoder's configuration for a key frame's meta; hardware preferred, or the
  // browser's own choice (software where there is no hardware decoder) when hw is false.
  function decoderConfig(meta, hw, description) {
    const cfg = {
      codec: meta.avc_codec || 'avc1.4D401F', codedWidth: meta.width, codedHeight: meta.height,
      hardwareAcceleration: hw ? 'prefer-hardware' : 'no-preference', optimizeForLatency: true,
    };
    if (description) cfg.description = description;
    return cfg;
  }
  // The part of a decoded H.264 picture of w × h to show: the visible part that the frame's meta
  // names from the top-left corner (view_w × view_h), when it is given and lies inside the
  // picture; else the whole picture.
  function h264Visible(meta, w, h) {
    const vw = (meta && meta.view_w) || 0, vh = (meta && meta.view_h) || 0;
    if (vw > 1 && vw <= w && vh > 1 && vh <= h) return { w: vw, h: vh };
    return { w, h };
  }
  // What a decoder failure leads to: a browser may refuse "prefer-hardware" when it has no
  // hardware decoder, so a hardware decoder that never gave a picture is tried once more without
  // the preference; any other failure gives H.264 up.
  function h264Failure(triedHW, pictures) {
    return triedHW && pictures === 0 ? 'software' : 'give_up';
  }

  // Which input acknowledgement of the host answers a Ctrl+Alt+Del: the host acknowledges input
  // in the order it took it; the acks of keys and of the special carry no position, and key
  // messages are never dropped on the way, so the answer is the first ack without a position
  // after those of the keys sent before it. ack gives null, or whether the sequence was sent.
  function newCadAnswers() {
    let keysSent = 0, keysAcked = 0;
    const pending = [];
    return {
      sent(type) {
        if (type === 3 || type === 17) keysSent++;
        if (type === 24) pending.push(keysSent);
      },
      ack(a) {
        if ((a.x || 0) !== 0 || (a.y || 0) !== 0) return null;
        if (pending.length && keysAcked >= pending[0]) { pending.shift(); return !!a.applied; }
        keysAcked++;
        return null;
      },
      reset() { pending.length = 0; keysAcked = keysSent; },
    };
  }

  // --- stream rates: frames and bytes counted, the rates computed every 2 s
  function newRates(now) {
    return { frames: 0, bytes: 0, since: now, fps: 0, mbps: 0 };
  }
  function rateCount(r, frames, bytes) {
    r.frames += frames; r.bytes += bytes;
  }
  // Once 2 s have passed since the counters restarted: the frame rate and megabits per second
  // of that span, and the counters restart. True when the rates were computed.
  function rateTick(r, now) {
    const span = now - r.since;
    if (span < 2000) return false;
    r.fps = r.frames * 1000 / span;
    r.mbps = r.bytes * 8 / span / 1000;
    r.frames = 0; r.bytes = 0; r.since = now;
    return true;
  }

  // --- view edges
  // The sides where the picture (cw × ch at pan x, y) goes on past the area (aw × ah).
  function overflowEdges(x, y, cw, ch, aw, ah) {
    return { left: x < -0.5, right: x + cw > aw + 0.5, top: y < -0.5, bottom: y + ch > ah + 0.5 };
  }

  // --- uploads: one choice of files at a time
  function uploadBusy(pending, queued) {
    return !!pending || queued > 0;
  }

  // The part of a decoded H.264 picture that shows the host's screen: the frame's view size when
  // it is above 1 and fits the picture (the encoder pads its frames to whole macroblocks), else
  // the whole picture.
  function capabilities(h264Usable) {
    return { role: 'viewer', codecs: h264Usable ? ['h264', 'jpeg'] : ['jpeg'], features: ['jpeg_rects'] };
  }

  return { PRESETS, TIERS, reconnectDelay, viewScale, quality, adapt, reconnectingText, isFatalStatus, isKick,
    parseRects, parseH264, frame, mouseMsg, keyMsg, stabilisePress, scanCode, keyEvent, latency, capabilities,
    clampBarLeft, storedBarLeft, isDrag, followPan, clampZoom, clampPan, zoomAt, wheelZoomFactor, HANDOFF_MS, newGate, gateShowCard, gateHideCard,
    gateCardMayClear, gateStartHandoff, gateInHandoff, gatePicture, escapeAction, decoderConfig,
    h264Visible, h264Failure, newCadAnswers, newRates, rateCount, rateTick, overflowEdges, uploadBusy };
})();
if (typeof module !== 'undefined') module.exports = QelViewerLogic;
