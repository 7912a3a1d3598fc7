'use strict';
(() => {
  const L = QelViewerLogic;
  const $ = (id) => document.getElementById(id);
  const canvas = $('screen'), ctx2d = canvas.getContext('2d'), area = $('area'), bar = $('bar');
  const wsURL = document.body.dataset.ws;
  const st = {
    ws: null, attempt: 0, timer: null, ending: false, closing: false, firstOpen: true,
    hostW: 0, hostH: 0, frameW: 0, frameH: 0, received: 0, drawn: 0, gotPicture: false, lastPicture: 0,
    view: 'auto', zoom: 1, panX: 0, panY: 0, crisp: true, hostRes: false,
    preset: 'auto', adapt: { tier: 2, congestedCount: 0, lastCongest: 0, lastStep: 0 }, lastQ: '',
    status: '', statusClass: 'warn', latency: null, lastFrameAt: 0, direct: false,
    policy: { mode: 'both', limit: 50 * 1024 * 1024, ext: '' }, monitors: null,
    keyMode: localStorage.getItem('qelKeyMode') || 'auto',
    dec: null, decKey: '', needKey: true, h264Off: false, hostCaps: null, decHW: true, h264Pictures: 0,
    queue: [], painting: false, seq: 0, lastDrawnSeq: 0,
    buttons: 0, downAt: null, lastPress: null, spaceHeld: false, spaceUsed: false, pan: null,
    gate: L.newGate(), recovering: false, full: false, barLeft: null, escapeKept: false,
    clipSent: '', clipRecv: '', uploadId: 1, upload: null, uploads: [], download: null, offered: [],
    h264Replay: [], h264View: [0, 0], rates: L.newRates(Date.now()),
  };
  const connected = () => st.ws && st.ws.readyState === WebSocket.OPEN;
  const cad = L.newCadAnswers();
  const send = (u8) => { if (connected()) { cad.sent(u8[0]); st.ws.send(u8); } };
  const sendText = (o) => { if (connected()) st.ws.send(JSON.stringify(o)); };
  // A weak toast (progress) does not replace another toast while that one shows.
  function toast(t, weak) {
    const e = $('toast');
    if (weak && !e.hidden && !toast.weak) return;
    toast.weak = !!weak;
    e.textContent = t; e.hidden = false; clearTimeout(toast.t); toast.t = setTimeout(() => { e.hidden = true; }, 3200);
  }
  function setStatus(text, cls) {
    st.status = text; st.statusClass = cls || 'warn'; st.recovering = false;
    const dot = $('dot');
    dot.className = 'dot ' + (st.statusClass === 'ok' || String(text).includes('live') ? 'ok' : 'warn');
    dot.dataset.status = text;
  }
  // File transfer statuses are also shown as a toast: the status text itself is not on screen.
  function fileStatus(text, cls, progress) { setStatus(text, cls); toast(text, progress); }
  const HANDOFF_TEXT = 'Вход выполнен, открываю рабочий стол…';
  function recovery(t) { setStatus(t, 'warn'); st.recovering = true; }
  function hideCard() { $('resumeCard').hidden = true; L.gateHideCard(st.gate); }

  // --- connection
  function connect() {
    clearTimeout(st.timer); st.timer = null;
    if (st.ws) { st.ws.onclose = null; try { st.ws.close(); } catch (e) {} }
    st.gotPicture = false; st.lastQ = '';
    dropTransfers();
    const ws = new WebSocket(wsURL);
    ws.binaryType = 'arraybuffer';
    st.ws = ws;
    ws.onopen = () => {
      cad.reset();
      st.attempt = 0; setStatus('ожидание кадра…', 'warn'); canvas.focus();
      if (st.firstOpen) { st.firstOpen = false; st.view = 'auto'; st.preset = 'auto'; st.adapt.tier = 2; applyView(); sendQuality(true); }
      else { sendQuality(true); if (st.hostRes) sendDisplayMode(true); }
      pushClipboard();
    };
    ws.onclose = () => {
      dropTransfers();
      if (st.ending) { if (!st.status || st.status.startsWith('восстановление')) setStatus('сеанс завершён'); return; }
      setStatus('восстановление связи…'); scheduleReconnect();
    };
    ws.onerror = () => setStatus('ошибка WebSocket');
    ws.onmessage = (ev) => { if (typeof ev.data === 'string') onText(ev.data); else onBinary(new Uint8Array(ev.data)); };
  }
  function scheduleReconnect() {
    if (st.timer || st.ending) return;
    const d = L.reconnectDelay(st.attempt++);
    st.timer = setTimeout(() => { st.timer = null; connect(); }, d);
  }
  setInterval(() => { if (connected() && !st.ending) sendText({ type: 'ping' }); }, 15000);
  setInterval(() => {
    if (st.ending || !$('resumeCard').hidden) return;
    if (stale() && st.status !== 'нет кадров') recovery('нет кадров');
    updatePill();
  }, 1500);
  // The window gained focus or became visible again.
  function regained() {
    if (st.ending) return;
    pushClipboard();
    if (!st.ws || st.ws.readyState === WebSocket.CLOSING || st.ws.readyState === WebSocket.CLOSED) { connect(); return; }
    if (connected() && stale() && !st.recovering) recovery('нет кадров');
  }
  const stale = () => st.gotPicture && Date.now() - st.lastPicture > 6000;
  window.addEventListener('focus', regained);
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') regained(); });
  // The latency pill every second; the stream rates every 2 s.
  setInterval(() => { L.rateTick(st.rates, Date.now()); updatePill(); }, 1000);

  // --- texts
  function onText(t) {
    let m;
    try { m = JSON.parse(t); } catch (e) { setStatus('ошибка данных'); return; }
    if (!m || typeof m !== 'object') return;
    switch (m.type) {
      case 'status': return onStatus(m);
      case 'hello':
        st.hostW = m.w || st.hostW; st.hostH = m.h || st.hostH;
        if (st.hostRes) setStatus('live', 'ok');
        if (st.view === 'auto') st.panX = st.panY = 0;
        applyView(); sendQuality(true); return;
      case 'path': st.direct = m.kind === 'lan' || m.kind === 'udp'; updatePill(); return;
      case 'host_status': return onHostStatus(m);
      // The host's capabilities open each stream: a transfer of an earlier stream cannot go on.
      case 'capabilities': window.__qelScreenCapabilities = m.capabilities; dropTransfers(); return answerCaps(m.capabilities);
      case 'stream_stats': return onStats(m.stats || {});
      case 'input_ack': {
        window.__qelLastInputAck = m.ack;
        const sent = cad.ack(m.ack || {});
        if (sent !== null) toast(sent ? 'Ctrl+Alt+Del отправлен на удалённый ПК' : 'Не удалось отправить Ctrl+Alt+Del на удалённый ПК');
        return;
      }
      case 'cursor': canvas.style.cursor = m.png ? `url(data:image/png;base64,${m.png}) ${m.hot_x || 0} ${m.hot_y || 0}, ${m.css || 'default'}` : (m.css || 'default'); return;
      case 'monitors': st.monitors = m.displays || []; return renderMonitors();
      case 'policy': st.policy = { mode: m.file_transfer || 'off', limit: m.max_file_bytes || 0, ext: m.allowed_extensions || '' }; return renderPolicy();
      case 'clipboard': return onClipboard(m.text);
      case 'file_offer': return onOffer(m);
      case 'file_meta': return onFileMeta(m);
      case 'file_chunk': return onFileChunk(m);
      case 'file_ack': return onFileAck(m);
      default:
    }
  }
  function onStatus(m) {
    if (st.ending) { if (L.isFatalStatus(m.state, m.error)) endSession(m.error || 'сеанс завершён', true); return; }
    // The host stream is gone: a transfer on it cannot go on.
    if (m.state !== 'live') dropTransfers();
    const handoff = L.gateInHandoff(st.gate, Date.now());
    if (m.state === 'reconnecting' || m.state === 'connecting') {
      if (!$('resumeCard').hidden) return;
      recovery(handoff ? HANDOFF_TEXT : L.reconnectingText(m.state, m.phase, m.attempt || 0));
      return;
    }
    if (m.state === 'resume_failed') {
      if (handoff) { recovery(HANDOFF_TEXT); return; }
      showFailure(m.error || 'Не удалось восстановить сеанс после простоя.'); setStatus('нет связи'); return;
    }
    if (L.isFatalStatus(m.state, m.error)) { endSession(m.error || 'сеанс завершён', true); return; }
    if (m.state === 'error') { setStatus(m.error || 'сессия завершена'); st.gotPicture = false; return; }
    if (m.state === 'live') {
      if (!L.gateCardMayClear(st.gate)) return;
      if (!st.gotPicture || Date.now() - st.lastPicture > 6000) recovery('ожидание кадра…');
      else { hideCard(); setStatus('live', 'ok'); }
    }
  }
  function onHostStatus(m) {
    const h = m.hint;
    switch (m.state) {
      case 'logon_desktop':
        L.gateStartHandoff(st.gate, Date.now()); $('resumeCard').hidden = true;
        recovery(h || HANDOFF_TEXT); break;
      case 'secure_desktop_blocked': setStatus(h || 'secure desktop blocked'); break;
      case 'secure_desktop': setStatus(h || ('secure desktop' + (m.desktop ? ': ' + m.desktop : ''))); break;
      case 'no_displays': case 'capture_failed': case 'helper_down': setStatus(h || m.state); break;
      default: if (h) setStatus(h);
    }
  }
  function onStats(s) {
    window.__qelScreenStats = s;
    if (st.gotPicture && s.held) st.lastPicture = Date.now();
    if (st.preset === 'auto' && !s.held) {
      const tier = st.adapt.tier;
      st.adapt = L.adapt(Object.assign({}, st.adapt, { decoderQueue: st.dec ? st.dec.decodeQueueSize : 0, undrawn: st.received - st.drawn }), s, Date.now());
      if (st.adapt.send) sendQuality(st.adapt.tier !== tier);
    }
    if (st.gotPicture && s.actual_fps) {
      const codec = s.codec === 'h264' ? ' · H.264' : s.codec === 'jpeg' ? ' · JPEG' : (s.codec ? ' · ' + s.codec : '');
      setStatus('live ' + Math.trunc(s.actual_fps) + ' fps' + codec + (s.backend ? ' · ' + s.backend : ''), 'ok');
    }
  }
  function showFailure(text) { $('resumeText').textContent = text; $('resumeCard').hidden = false; L.gateShowCard(st.gate, Date.now()); }

  // --- pictures
  function onBinary(u8) {
    if (u8.length < 2) return;
    if (u8[0] === 1 && u8.length >= 6) return queueJPEG(u8[1] << 8 | u8[2], u8[3] << 8 | u8[4], [{ x: 0, y: 0, jpeg: u8.subarray(5) }], true, u8.length);
    if (u8[0] === 25) { const r = L.parseRects(u8); if (r) queueJPEG(r.w, r.h, r.rects, false, u8.length); return; }
    if (u8[0] === 20) return onH264(u8);
  }
  function queueJPEG(w, h, parts, full, bytes) {
    st.received++;
    if (full) for (const it of st.queue) it.dropped = true;
    const item = { w, h, full, bytes, seq: ++st.seq, bitmaps: null, failed: false, dropped: false };
    item.ready = Promise.all(parts.map((p) => createImageBitmap(new Blob([p.jpeg], { type: 'image/jpeg' })).then((b) => ({ x: p.x, y: p.y, b }))))
      .then((bs) => { item.bitmaps = bs; }, () => { item.failed = true; });
    st.queue.push(item);
    paintQueue();
  }
  async function paintQueue() {
    if (st.painting) return;
    st.painting = true;
    while (st.queue.length) {
      const it = st.queue[0];
      await it.ready;
      st.queue.shift();
      if (it.failed) { st.drawn++; setStatus('ошибка кадра'); continue; }
      if (it.dropped || it.seq < st.lastDrawnSeq) { release(it); continue; }
      if (!it.full && (!st.gotPicture || canvas.width !== it.w || canvas.height !== it.h)) { release(it); continue; }
      if (it.full && (canvas.width !== it.w || canvas.height !== it.h)) { canvas.width = it.w; canvas.height = it.h; }
      for (const p of it.bitmaps) ctx2d.drawImage(p.b, p.x, p.y);
      release(it);
      st.drawn++;
      st.lastDrawnSeq = it.seq;
      L.rateCount(st.rates, 1, it.bytes);
      pictureArrived(it.w, it.h, true);
    }
    st.painting = false;
  }
  function release(it) { if (it.bitmaps) for (const p of it.bitmaps) p.b.close(); }
  function pictureArrived(w, h, jpeg) {
    const now = Date.now();
    if (jpeg && st.lastFrameAt) st.latency = L.latency(st.latency, now - st.lastFrameAt, st.received - st.drawn);
    st.lastFrameAt = now;
    st.frameW = w; st.frameH = h;
    if (!st.hostW) { st.hostW = w; st.hostH = h; }
    const first = !st.gotPicture;
    st.gotPicture = true; st.lastPicture = now;
    applyView();
    if (L.gatePicture(st.gate, now)) {
      if (!$('resumeCard').hidden) hideCard();
      if (first || st.recovering || ['ожидание кадра…', 'нет связи', 'нет кадров'].includes(st.status)) setStatus('live', 'ok');
    }
    updatePill();
  }
  function giveUpH264() {
    if (st.h264Off) return;
    st.h264Off = true;
    if (st.dec) { try { st.dec.close(); } catch (e) {} st.dec = null; }
    sendCaps();
  }
  function sendCaps() { send(L.frame(19, new TextEncoder().encode(JSON.stringify(L.capabilities(!st.h264Off && typeof VideoDecoder !== 'undefined'))))); }
  function answerCaps(c) {
    const hostH264 = c && Array.isArray(c.codecs) && c.codecs.includes('h264');
    send(L.frame(19, new TextEncoder().encode(JSON.stringify(L.capabilities(hostH264 && !st.h264Off && typeof VideoDecoder !== 'undefined')))));
  }
  function onH264(u8) {
    if (st.h264Off) return;
    const f = L.parseH264(u8);
    if (!f) return;
    if (typeof VideoDecoder === 'undefined') { setStatus('H.264 не поддерживается, ждём JPEG'); giveUpH264(); return; }
    try {
      const m = f.meta;
      if (!st.dec || st.decKey !== h264Key(m) || st.dec.state !== 'configured') {
        if (!m.keyframe) { askKeyframe(); return; }
        st.h264Replay = [];
        configureH264(m);
      }
      const chunk = { meta: m, data: f.sample };
      // Until a picture shows, the chunks since the key frame are kept, so that a decoder that
      // fails on its hardware preference is replaced at once rather than at the next key frame.
      if (st.decHW && st.h264Pictures === 0 && st.h264Replay.length < 300) st.h264Replay.push(chunk);
      decodeH264(chunk);
    } catch (e) { h264Failed(); }
  }
  // A page that joined a stream between its key frames sees only delta frames: it asks the host
  // to start over with a key frame by its capabilities answer, at most every 2 s.
  function askKeyframe() {
    const now = Date.now();
    if (now - (st.keyAskedAt || 0) < 2000) return;
    st.keyAskedAt = now;
    sendCaps();
  }
  const h264Key = (m) => (m.avc_codec || 'avc1.4D401F') + '|' + m.width + 'x' + m.height + '|' + (m.avcc || '');
  // A fresh decoder configured for the key frame's meta.
  function configureH264(m) {
    if (st.dec) { try { st.dec.close(); } catch (e) {} }
    const dec = new VideoDecoder({
      output: (vf) => {
        const { w, h } = L.h264Visible(vf.displayWidth, vf.displayHeight, st.h264View[0], st.h264View[1]);
        if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
        ctx2d.drawImage(vf, 0, 0, w, h, 0, 0, w, h); vf.close();
        st.h264Pictures++; st.h264Replay = [];
        st.received++; st.drawn++; st.lastDrawnSeq = ++st.seq;
        L.rateCount(st.rates, 1, 0);
        pictureArrived(w, h, false);
      },
      // A decoder already replaced reports nothing.
      error: () => { if (st.dec === dec) h264Failed(); },
    });
    st.dec = dec;
    dec.configure(L.decoderConfig(m, st.decHW, m.avcc ? Uint8Array.from(atob(m.avcc), (c) => c.charCodeAt(0)) : null));
    st.decKey = h264Key(m);
  }
  function decodeH264(c) {
    st.h264View = [c.meta.view_w || 0, c.meta.view_h || 0];
    L.rateCount(st.rates, 0, c.data.length);
    st.dec.decode(new EncodedVideoChunk({ type: c.meta.keyframe ? 'key' : 'delta', timestamp: c.meta.timestamp_us || Math.round(performance.now() * 1000), data: c.data }));
  }
  // Without a hardware decoder the browser refuses the hardware preference: a decoder of the
  // browser's own choice takes over with the chunks kept since the key frame; only a failure of
  // that one gives H.264 up.
  function h264Failed() {
    if (L.h264Failure(st.decHW, st.h264Pictures) === 'software') {
      st.decHW = false;
      if (st.dec) { try { st.dec.close(); } catch (e) {} }
      st.dec = null; st.decKey = '';
      const replay = st.h264Replay;
      st.h264Replay = [];
      if (!replay.length) return;
      try {
        configureH264(replay[0].meta);
        for (const c of replay) decodeH264(c);
      } catch (e) { giveUpH264(); }
      return;
    }
    giveUpH264();
  }

  // --- view and quality
  // Frame and picture area sizes the view is laid out in.
  function geometry() {
    return { fw: st.frameW || st.hostW || 1280, fh: st.frameH || st.hostH || 720,
      aw: Math.max(320, area.clientWidth), ah: Math.max(240, area.clientHeight) };
  }
  function applyView() {
    const { fw, fh, aw, ah } = geometry();
    const s = L.viewScale(st.view, aw, ah, fw, fh, window.devicePixelRatio, st.zoom);
    st.scale = s;
    const cw = fw * s, ch = fh * s;
    st.panX = L.clampPan(st.panX, aw, cw);
    st.panY = L.clampPan(st.panY, ah, ch);
    canvas.style.width = cw + 'px'; canvas.style.height = ch + 'px';
    canvas.style.left = st.panX + 'px'; canvas.style.top = st.panY + 'px';
    canvas.classList.toggle('crisp', st.crisp && s >= 0.999);
    // A sign on each side where the picture goes on past the area.
    const e = L.overflowEdges(st.panX, st.panY, cw, ch, aw, ah);
    for (const side of ['left', 'right', 'top', 'bottom']) $('edge-' + side).hidden = !e[side];
    renderViewMode();
  }
  function sendQuality(force) {
    renderQuality();
    const q = L.quality({ hostW: st.hostW, pictureW: st.frameW, areaW: geometry().aw, scale: st.scale || 1, dpr: window.devicePixelRatio, preset: st.preset, tier: st.adapt.tier });
    const k = q.join(',');
    if (!force && k === st.lastQ) return;
    st.lastQ = k;
    send(L.frame(5, new Uint8Array([q[0] >> 8, q[0] & 255, q[1], q[2]])));
  }
  // The quality button: the preset's name, highlighted when not auto.
  function renderQuality() {
    const b = $('btnQuality'), auto = st.preset === 'auto';
    const name = auto ? 'Авто' : L.PRESETS[st.preset].name;
    b.textContent = name;
    b.title = auto ? 'Качество: авто · ' + (st.adapt.tier + 1) + '/4' : 'Качество: ' + name;
    b.classList.toggle('on', !auto);
    for (const e of document.querySelectorAll('[data-preset]')) e.classList.toggle('sel', e.dataset.preset === st.preset);
  }
  function sendDisplayMode(on) {
    const w = Math.min(2560, Math.max(1280, area.clientWidth)), h = Math.min(1440, Math.max(720, area.clientHeight));
    send(L.frame(7, on ? new Uint8Array([1, w >> 8, w & 255, h >> 8, h & 255]) : new Uint8Array([0, 0, 0, 0, 0])));
  }
  let resizeT = null;
  window.addEventListener('resize', () => { applyView(); clearTimeout(resizeT); resizeT = setTimeout(() => sendQuality(false), 150); });
  function updatePill() {
    const p = $('latency');
    let text = '—', cls = 'pill', tip = 'Задержка ещё не измерена';
    if (st.gotPicture && Date.now() - st.lastPicture > 4000) { text = 'нет кадра'; cls += ' red'; tip = 'Картинка не обновляется'; }
    else if (st.gotPicture && st.latency != null) {
      const ms = Math.round(st.latency);
      text = ms + ' мс'; cls += ms <= 80 ? ' green' : ms <= 200 ? ' amber' : ' red'; tip = 'Задержка около ' + ms + ' мс';
    }
    if (st.direct) { cls += ' direct'; tip += ' · прямой канал'; }
    p.textContent = text; p.className = cls; p.title = tip;
    p.dataset.fps = st.rates.fps.toFixed(1); p.dataset.mbps = st.rates.mbps.toFixed(2);
  }

  // --- mouse
  function pos(ev) {
    const r = canvas.getBoundingClientRect();
    const w = st.gotPicture ? canvas.width : (st.hostW || 1280), h = st.gotPicture ? canvas.height : (st.hostH || 720);
    return { x: Math.max(0, Math.round((ev.clientX - r.left) / r.width * w)), y: Math.max(0, Math.round((ev.clientY - r.top) / r.height * h)) };
  }
  const mask = (b) => (b === 0 ? 1 : b === 2 ? 2 : 4);
  // Auto view: a picture larger than the area follows the pointer.
  function followPointer(ev) {
    if (st.view !== 'auto') return;
    const a = area.getBoundingClientRect();
    const aw = Math.max(320, area.clientWidth), ah = Math.max(240, area.clientHeight);
    const fw = st.frameW || st.hostW || 1280, fh = st.frameH || st.hostH || 720;
    const px = L.followPan(ev.clientX - a.left, aw, fw * st.scale), py = L.followPan(ev.clientY - a.top, ah, fh * st.scale);
    if (px === null && py === null) return;
    if (px !== null) st.panX = px;
    if (py !== null) st.panY = py;
    applyView();
  }
  // Panning: the middle button, or the left button while Space is held, drags the picture and
  // switches to custom mode at the current scale.
  function startPan(ev) {
    if (st.view !== 'custom') { st.zoom = st.scale || 1; st.view = 'custom'; }
    if (st.spaceHeld) st.spaceUsed = true;
    st.pan = { button: ev.button, x: ev.clientX, y: ev.clientY, panX: st.panX, panY: st.panY };
    try { canvas.setPointerCapture(ev.pointerId); } catch (e) {}
    ev.preventDefault();
  }
  canvas.addEventListener('pointermove', (ev) => {
    if (!ev.isPrimary) return;
    if (st.pan) {
      st.panX = st.pan.panX + ev.clientX - st.pan.x; st.panY = st.pan.panY + ev.clientY - st.pan.y;
      applyView(); return;
    }
    followPointer(ev);
    if (!connected()) return;
    let p = pos(ev);
    if (st.buttons && st.downAt && Math.hypot(p.x - st.downAt.x, p.y - st.downAt.y) <= 6) p = st.downAt;
    sendInput(L.mouseMsg(p.x, p.y, st.buttons, 0, 0));
  });
  canvas.addEventListener('pointerdown', (ev) => {
    if (!ev.isPrimary) return;
    if (!st.pan && (ev.button === 1 || (ev.button === 0 && st.spaceHeld))) { startPan(ev); return; }
    if (!connected() || ev.button === 1 || st.spaceHeld) return;
    const m = mask(ev.button);
    if (st.buttons & m) return;
    canvas.focus(); canvas.setPointerCapture(ev.pointerId);
    const raw = pos(ev), now = Date.now();
    const p = L.stabilisePress(st.lastPress, { x: raw.x, y: raw.y, t: now, button: ev.button });
    st.lastPress = { x: p.x, y: p.y, t: now, button: ev.button };
    st.buttons |= m; st.downAt = p;
    sendInput(L.mouseMsg(p.x, p.y, m, 1, 0));
    ev.preventDefault();
  });
  function releaseButton(ev) {
    const m = mask(ev.button);
    if (!(st.buttons & m)) return;
    let p = pos(ev);
    if (st.downAt && Math.hypot(p.x - st.downAt.x, p.y - st.downAt.y) <= 6) p = st.downAt;
    st.buttons &= ~m;
    sendInput(L.mouseMsg(p.x, p.y, m, 2, 0));
    try { canvas.releasePointerCapture(ev.pointerId); } catch (e) {}
  }
  function endPan(ev) {
    if (!st.pan || ev.button !== st.pan.button) return false;
    st.pan = null;
    try { canvas.releasePointerCapture(ev.pointerId); } catch (e) {}
    return true;
  }
  canvas.addEventListener('pointerup', (ev) => { if (ev.isPrimary && !endPan(ev)) releaseButton(ev); });
  canvas.addEventListener('pointercancel', (ev) => {
    st.pan = null; for (const b of [0, 2, 3]) releaseButton({ button: b, clientX: ev.clientX, clientY: ev.clientY, pointerId: ev.pointerId }); });
  canvas.addEventListener('contextmenu', (ev) => ev.preventDefault());
  canvas.addEventListener('mousedown', (ev) => { if (ev.button === 1) ev.preventDefault(); });
  canvas.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    if (ev.ctrlKey || ev.metaKey || ev.shiftKey || st.view === 'custom') {
      const f = L.wheelZoomFactor(ev.deltaY, ev.deltaX);
      if (f !== null) zoomBy(f, ev);
      return;
    }
    const p = pos(ev);
    sendInput(L.mouseMsg(p.x, p.y, st.buttons, 3, ev.deltaY < 0 ? 1 : -1));
  }, { passive: false });
  // A zoom step switches to custom mode from the scale shown. With a pointer event (the wheel)
  // the picture point under the pointer stays in place; the buttons and keys keep the pan.
  function zoomBy(f, ev) {
    const s = st.scale || 1;
    if (ev) {
      const { fw, fh, aw, ah } = geometry();
      const a = area.getBoundingClientRect();
      const z = L.zoomAt({ scale: s, panX: st.panX, panY: st.panY, x: ev.clientX - a.left, y: ev.clientY - a.top,
        areaW: aw, areaH: ah, frameW: fw, frameH: fh }, f);
      st.zoom = z.zoom; st.panX = z.panX; st.panY = z.panY;
    } else {
      st.zoom = L.clampZoom(s * f);
    }
    st.view = 'custom'; applyView(); sendQuality(false);
  }

  // --- keyboard
  function onKey(ev, down) {
    if (ev.key === 'F11') { if (down) toggleFull(); ev.preventDefault(); return; }
    if (ev.key === 'Escape') {
      // The release of an Escape that left full screen is kept too.
      if (!down && st.escapeKept) { st.escapeKept = false; ev.preventDefault(); return; }
      const a = L.escapeAction(!!window.qelSetFullscreen && st.full, !!document.fullscreenElement);
      if (a === 'browser') return;
      if (a === 'leave') { ev.preventDefault(); if (down) { st.escapeKept = true; setHostFull(false); } return; }
    }
    const mod = ev.ctrlKey || ev.metaKey;
    if (mod && ['+', '=', '-', '_', '0'].includes(ev.key)) {
      ev.preventDefault();
      if (down) { if (ev.key === '0') chooseView('auto'); else zoomBy(ev.key === '+' || ev.key === '=' ? 1.15 : 1 / 1.15); }
      return;
    }
    if (!connected()) return;
    ev.preventDefault();
    // The local clipboard reaches the host before the key that copies, pastes or cuts.
    // The key by its place too, so that a Cyrillic layout's Ctrl+V (key "м") counts.
    const cvx = (ev.key.length === 1 && 'cvxCVX'.includes(ev.key)) || ['KeyC', 'KeyV', 'KeyX'].includes(ev.code);
    if (down && mod && cvx) holdInputFor(pushClipboard());
    if (ev.code === 'Space' && !ev.ctrlKey && !ev.altKey && !ev.metaKey) {
      if (down) { st.spaceHeld = true; return; }
      st.spaceHeld = false;
      if (!st.spaceUsed) { const d = L.keyEvent(st.keyMode, ev, true); if (d) sendInput(d); const u = L.keyEvent(st.keyMode, ev, false); if (u) sendInput(u); }
      st.spaceUsed = false;
      return;
    }
    const m = L.keyEvent(st.keyMode, ev, down);
    if (m) sendInput(m);
  }
  // Input waits, in order, behind a clipboard push that a key asked for (at most 1 s each).
  const inputQ = [];
  let inputFlushing = false;
  function sendInput(u8) { if (inputQ.length) inputQ.push({ msg: u8 }); else send(u8); }
  function holdInputFor(promise) {
    inputQ.push({ wait: Promise.race([promise, new Promise((r) => setTimeout(r, 1000))]) });
    flushInput();
  }
  async function flushInput() {
    if (inputFlushing) return;
    inputFlushing = true;
    while (inputQ.length) {
      const it = inputQ[0];
      if (it.wait) await it.wait; else send(it.msg);
      inputQ.shift();
    }
    inputFlushing = false;
  }
  canvas.addEventListener('keydown', (ev) => onKey(ev, true));
  canvas.addEventListener('keyup', (ev) => onKey(ev, false));

  // --- clipboard
  async function pushClipboard() {
    try {
      const t = await navigator.clipboard.readText();
      if (t && t !== st.clipSent) { st.clipSent = t; send(L.frame(6, new TextEncoder().encode(t).subarray(0, 262144))); }
    } catch (e) { /* not allowed */ }
  }
  function onClipboard(t) {
    if (!t || t === st.clipRecv) return;
    st.clipRecv = t; st.clipSent = t;
    if (navigator.clipboard) navigator.clipboard.writeText(t).catch(() => {});
  }

  // --- files
  function u32(v) { return [v >>> 24 & 255, v >>> 16 & 255, v >>> 8 & 255, v & 255]; }
  function u64(v) { const hi = Math.floor(v / 4294967296); return u32(hi).concat(u32(v >>> 0)); }
  function ack(id, status, reason) { const r = new TextEncoder().encode(reason || ''); send(L.frame(12, new Uint8Array([...u32(id), status, r.length >> 8, r.length & 255, ...r]))); }
  // Files chosen, dropped or pasted at once go one after another; while they go, another choice
  // is refused.
  function queueUploads(files) {
    const list = Array.from(files || []);
    if (!list.length) return;
    if (L.uploadBusy(st.upload, st.uploads.length)) { fileStatus('файл: другая передача уже идёт'); return; }
    st.uploads.push(...list);
    nextUpload();
  }
  async function nextUpload() {
    if (st.upload || !st.uploads.length) return;
    const f = st.uploads.shift();
    const fail = (r) => { fileStatus('файл: ' + r); nextUpload(); };
    if (!connected()) return fail('нет соединения');
    if (st.policy.mode !== 'upload' && st.policy.mode !== 'both') return fail('upload disabled');
    if (st.policy.limit > 0 && f.size > st.policy.limit) return fail('файл больше лимита ' + Math.floor(st.policy.limit / 1048576) + ' МБ');
    const id = st.uploadId++;
    const u = { id, data: null, off: 0 };
    st.upload = u;
    let data;
    try { data = new Uint8Array(await f.arrayBuffer()); } catch (e) { st.upload = null; return fail('не удалось прочитать файл'); }
    if (st.upload !== u) return;
    u.data = data;
    const name = new TextEncoder().encode(f.name || 'file.bin');
    fileStatus('отправка файла…', 'warn', true);
    send(L.frame(10, new Uint8Array([1, ...u32(id), ...u64(data.length), name.length >> 8, name.length & 255, ...name])));
  }
  // A transfer cannot go on over another socket: it fails at once.
  function dropTransfers() {
    st.download = null;
    if (!st.upload) return;
    st.upload = null;
    fileStatus('файл: нет соединения');
    nextUpload();
  }
  function sendChunk() {
    const u = st.upload, n = Math.min(262144, u.data.length - u.off);
    send(L.frame(11, new Uint8Array([...u32(u.id), ...u64(u.off), ...u.data.subarray(u.off, u.off + n)])));
    u.off += n;
  }
  function onFileAck(m) {
    const u = st.upload;
    if (!u || !u.data || m.id !== u.id) return;
    const done = () => { st.upload = null; nextUpload(); };
    if (m.status === 1 || m.status === 4) { fileStatus('файл: ' + (m.reason || 'ошибка')); return done(); }
    if (m.status === 3) {
      const r = m.reason || '';
      fileStatus(/[\\/]/.test(r) ? 'файл сохранён: ' + r.split(/[\\/]/).pop() : 'на рабочем столе: ' + (r || 'файл'), 'ok');
      return done();
    }
    if (u.data.length === 0) return done();
    if (m.status === 0 || m.status === 2) { if (u.off < u.data.length) { sendChunk(); fileStatus('файл ' + Math.round(u.off * 100 / u.data.length) + '%', 'warn', true); } }
  }
  function onOffer(m) {
    const files = m.files || [];
    if (!files.length) { st.offered = []; return; }
    const q = 'Сохранить ' + (files.length === 1 ? (files[0].name || 'файл') : 'файлы (' + files.length + ')') + '?';
    const yes = window.confirm(q);
    if (!connected()) return;
    if (yes) st.offered = files.map((f) => f.name || 'file.bin');
    send(L.frame(34, new Uint8Array([yes ? 1 : 0, ...u32(m.gen >>> 0)])));
  }
  function onFileMeta(m) {
    if (m.direction !== 2) return;
    const i = st.offered.indexOf(m.name);
    if (i < 0) return ack(m.id, 1, 'not requested');
    st.offered.splice(i, 1);
    if (st.policy.mode !== 'download' && st.policy.mode !== 'both') return ack(m.id, 1, 'download disabled');
    if (st.download) return ack(m.id, 1, 'busy');
    fileStatus('получение файла…', 'warn', true);
    st.download = { id: m.id, name: m.name, size: m.size, got: 0, chunks: [] };
    if (m.size === 0) return finishDownload();
    ack(m.id, 0, '');
  }
  function onFileChunk(m) {
    const d = st.download;
    if (!d || m.id !== d.id || !m.data) return;
    const b = Uint8Array.from(atob(m.data), (c) => c.charCodeAt(0));
    d.chunks.push(b); d.got += b.length;
    fileStatus('файл ' + Math.round(d.got * 100 / d.size) + '%', 'warn', true);
    if (d.got >= d.size) finishDownload(); else ack(d.id, 2, '');
  }
  function finishDownload() {
    const d = st.download; st.download = null;
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(d.chunks)); a.download = d.name || 'file.bin'; a.click();
    ack(d.id, 3, ''); fileStatus('файл получен', 'ok');
  }
  canvas.addEventListener('dragover', (ev) => ev.preventDefault());
  canvas.addEventListener('drop', (ev) => { ev.preventDefault(); if (ev.dataTransfer) queueUploads(ev.dataTransfer.files); });
  document.addEventListener('paste', (ev) => {
    const files = ev.clipboardData && ev.clipboardData.files;
    if (files && files.length) queueUploads(files);
    const t = ev.clipboardData && ev.clipboardData.getData('text');
    if (t && t !== st.clipSent) { st.clipSent = t; send(L.frame(6, new TextEncoder().encode(t).subarray(0, 262144))); }
  });

  // --- tool bar
  function closeMenus() { $('menuQuality').hidden = true; $('menuFiles').hidden = true; }
  // One menu open at a time; opening one shows the bar.
  function toggleMenu(id, e) { e.stopPropagation(); const h = $(id).hidden; closeMenus(); $(id).hidden = !h; showBar(); }
  $('btnQuality').onclick = (e) => toggleMenu('menuQuality', e);
  $('btnFiles').onclick = (e) => toggleMenu('menuFiles', e);
  document.addEventListener('click', (e) => { if (!(e.target instanceof Element) || !e.target.closest('.menuwrap')) closeMenus(); });
  for (const b of document.querySelectorAll('[data-preset]')) b.onclick = () => { st.preset = b.dataset.preset; if (st.preset === 'auto') st.adapt.tier = 2; sendQuality(true); closeMenus(); };
  function chooseView(mode) { st.view = mode; st.panX = st.panY = 0; applyView(); sendQuality(false); closeMenus(); }
  for (const b of document.querySelectorAll('[data-view]')) b.onclick = () => chooseView(b.dataset.view);
  for (const b of document.querySelectorAll('[data-zoom]')) b.onclick = () => { zoomBy(b.dataset.zoom === 'in' ? 1.15 : 1 / 1.15); closeMenus(); };
  for (const b of document.querySelectorAll('[data-keymode]')) b.onclick = () => { st.keyMode = b.dataset.keymode; localStorage.setItem('qelKeyMode', st.keyMode); renderKeyMode(); closeMenus(); };
  function renderKeyMode() { for (const e of document.querySelectorAll('[data-keymode]')) e.classList.toggle('sel', e.dataset.keymode === st.keyMode); }
  function renderViewMode() { for (const e of document.querySelectorAll('[data-view]')) e.classList.toggle('sel', e.dataset.view === st.view); }
  $('btnCrisp').onclick = () => { st.crisp = !st.crisp; $('btnCrisp').classList.toggle('sel', st.crisp); applyView(); closeMenus(); };
  $('btnHostRes').onclick = () => {
    st.hostRes = !st.hostRes;
    $('btnHostRes').textContent = st.hostRes ? 'Разрешение хоста: вкл' : 'Разрешение хоста';
    sendDisplayMode(st.hostRes); renderFilesTitle(); closeMenus();
  };
  $('btnUpload').onclick = () => { closeMenus(); $('fileInput').click(); };
  $('fileInput').onchange = () => { queueUploads($('fileInput').files); $('fileInput').value = ''; };
  $('btnChat').onclick = () => toast('Чат в сеансе пока недоступен. Пригласите коллегу из Gateway → «Пригласить».');
  $('btnCAD').onclick = () => { if (!connected()) return toast('Нет связи с удалённым ПК'); send(L.frame(24, new Uint8Array([1]))); };
  $('btnFull').onclick = () => toggleFull();
  $('btnPin').onclick = () => { const on = localStorage.getItem('qelScreenBarPinned') !== '1'; localStorage.setItem('qelScreenBarPinned', on ? '1' : '0'); renderBar(); };
  $('btnCompact').onclick = () => { const on = localStorage.getItem('qelScreenBarCompact') !== '1'; localStorage.setItem('qelScreenBarCompact', on ? '1' : '0'); renderBar(); };
  $('btnEnd').onclick = () => {
    if (st.ending) return;
    if (window.qelRequestClose) { window.qelRequestClose(); return; }
    if (!window.confirm('Закрыть ваш сеанс и разорвать соединение?')) return;
    $('btnEnd').disabled = true;
    endSession('завершение…', false);
    fetch('/end-session', { method: 'POST', keepalive: true }).catch(() => {}).finally(closeWindow);
  };
  $('resumeBtn').onclick = () => { hideCard(); sendText({ type: 'resume' }); if (!connected()) connect(); };
  $('resumeClose').onclick = () => hideCard();
  $('endedOk').onclick = () => closeWindow();
  function renderBar() {
    const pinned = localStorage.getItem('qelScreenBarPinned') === '1', compact = localStorage.getItem('qelScreenBarCompact') === '1';
    $('btnPin').textContent = pinned ? 'Закреплено' : 'Закрепить'; $('btnPin').title = pinned ? 'Открепить плашку' : 'Закрепить плашку';
    $('btnCompact').textContent = compact ? 'Обычный' : 'Компакт'; $('btnCompact').title = compact ? 'Обычный вид плашки' : 'Компактный вид плашки';
    bar.classList.toggle('compact', compact);
    if (pinned) showBar(); else armHide();
  }
  // Dragging the bar: a left press outside its buttons and menus; the left edge follows the
  // pointer and is stored at the end of a real drag.
  let drag = null;
  function setBarLeft(left) {
    st.barLeft = left;
    bar.style.left = left === null ? '' : left + 'px';
    bar.style.transform = left === null ? '' : 'none';
  }
  function placeBar() {
    const left = st.barLeft !== null ? st.barLeft : L.storedBarLeft(localStorage.getItem('qelScreenBarLeft'));
    setBarLeft(left === null ? null : L.clampBarLeft(left, bar.offsetWidth, area.clientWidth));
  }
  bar.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('button, .menu, input')) return;
    drag = { x: e.clientX, y: e.clientY, left: bar.getBoundingClientRect().left - area.getBoundingClientRect().left, moved: false };
    try { bar.setPointerCapture(e.pointerId); } catch (err) {}
  });
  bar.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.x;
    if (!drag.moved && !L.isDrag(dx, e.clientY - drag.y)) return;
    drag.moved = true;
    setBarLeft(L.clampBarLeft(drag.left + dx, bar.offsetWidth, area.clientWidth));
  });
  function endDrag(e) {
    if (!drag) return;
    if (drag.moved && st.barLeft !== null) localStorage.setItem('qelScreenBarLeft', String(st.barLeft));
    drag = null;
    try { bar.releasePointerCapture(e.pointerId); } catch (err) {}
    armHide();
  }
  bar.addEventListener('pointerup', endDrag);
  bar.addEventListener('pointercancel', endDrag);
  window.addEventListener('resize', placeBar);
  let hideT = null;
  function armHide() {
    clearTimeout(hideT);
    hideT = setTimeout(() => {
      if (localStorage.getItem('qelScreenBarPinned') === '1' || drag || bar.matches(':hover') || !$('menuQuality').hidden || !$('menuFiles').hidden) return armHide();
      bar.classList.add('hidden');
      $('topstrip').classList.add('live');
    }, 10000);
  }
  function showBar() { bar.classList.remove('hidden'); $('topstrip').classList.remove('live'); armHide(); }
  $('topstrip').addEventListener('pointerenter', () => { if (bar.classList.contains('hidden')) showBar(); });
  area.addEventListener('pointermove', (e) => { if (e.clientY - area.getBoundingClientRect().top <= 16) showBar(); });
  bar.addEventListener('pointerenter', showBar);
  bar.addEventListener('pointerleave', armHide);
  function renderMonitors() {
    const list = $('monitorList');
    list.textContent = '';
    if (!st.monitors) { list.innerHTML = '<div class="empty">нет данных</div>'; return; }
    for (const d of st.monitors) {
      const b = document.createElement('button');
      b.textContent = (d.primary ? '★ ' : '') + 'Монитор ' + (d.index + 1) + ' · ' + d.w + '×' + d.h;
      if (d.selected) b.classList.add('sel');
      b.onclick = () => { send(L.frame(9, new Uint8Array([d.index & 255]))); setStatus('смена монитора…'); closeMenus(); };
      list.appendChild(b);
    }
    renderFilesTitle();
  }
  function renderFilesTitle() {
    const sel = st.monitors && (st.monitors.find((d) => d.selected) || st.monitors[0]);
    $('btnFiles').title = st.hostRes ? 'Файлы · res↓' : sel ? 'Файлы · монитор ' + (sel.index + 1) : 'Файлы';
  }
  function renderPolicy() {
    const on = st.policy.mode === 'upload' || st.policy.mode === 'both';
    $('btnUpload').disabled = !on;
    $('btnUpload').title = on ? 'Файл появится на рабочем столе удалённого ПК' : 'Отправка файлов выключена';
  }
  // The hosting window's own full screen: the flag follows the request and reverts when it fails.
  function setHostFull(on) {
    st.full = on; fullChanged(on);
    Promise.resolve(window.qelSetFullscreen(on)).catch(() => { st.full = !on; fullChanged(!on); });
  }
  function toggleFull() {
    if (window.qelSetFullscreen) { setHostFull(!st.full); return; }
    if (document.fullscreenElement) document.exitFullscreen(); else document.documentElement.requestFullscreen().catch(() => {});
  }
  function fullChanged(on) {
    document.body.classList.toggle('full', on);
    $('btnFull').textContent = on ? 'Выйти' : 'Полный экран'; $('btnFull').title = on ? 'Выйти из полного экрана' : 'Полный экран';
    applyView(); sendQuality(false); placeBar();
  }
  document.addEventListener('fullscreenchange', () => fullChanged(!!document.fullscreenElement));

  // --- end
  function endSession(text, close) {
    const was = st.ending;
    st.ending = true; clearTimeout(st.timer);
    const kick = L.isKick(text);
    setStatus(kick ? 'Ваш сеанс был отключен' : (text || 'сеанс завершён'));
    if (st.ws) { st.ws.onclose = null; try { st.ws.close(); } catch (e) {} }
    if (kick) { $('endedText').textContent = 'Ваш сеанс был отключен'; $('endedCard').hidden = false; return; }
    if (close && !was) setTimeout(closeWindow, 400);
  }
  let closed = false;
  async function closeWindow() {
    if (closed) return;
    closed = true;
    if (window.qelEndAndClose) { await window.qelEndAndClose(); setTimeout(() => window.close(), 400); return; }
    if (window.qelRequestClose) { await window.qelRequestClose(); setTimeout(() => window.close(), 400); return; }
    try { window.open('', '_self'); window.close(); } catch (e) {}
    setTimeout(() => { try { window.location.href = 'about:blank'; window.close(); } catch (e) {} }, 80);
  }

  renderBar(); placeBar(); renderPolicy(); renderQuality(); renderKeyMode(); $('btnCrisp').classList.toggle('sel', st.crisp); applyView(); connect();
})();
