// camview's page: the HTML, style and script the browser is given at "/", all in one.
#include "ViewPage.h"

namespace camview {

const char kViewPage[] = R"CAMVIEWPAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>camview</title>
<style>
  body { margin: 0; font: 14px/1.4 system-ui, sans-serif; background: #202124; color: #e8eaed; }
  header { display: flex; flex-wrap: wrap; gap: 4px 24px; align-items: baseline; padding: 8px 16px;
           background: #111; }
  header h1 { margin: 0; font-size: 18px; }
  #status { color: #f28b82; }
  main { display: grid; grid-template-columns: repeat(auto-fit, minmax(min(100%, 420px), 1fr)); gap: 16px;
         padding: 16px; }
  .block { background: #2d2e31; border-radius: 6px; padding: 10px; min-width: 0; }
  .block h2 { margin: 0 0 8px; font-size: 15px; font-family: ui-monospace, monospace; word-break: break-all; }
  .block canvas { display: block; width: 100%; height: auto; background: #000; }
  .block dl { display: grid; grid-template-columns: max-content 1fr; gap: 2px 12px; margin: 8px 0 0; }
  .block dt { color: #9aa0a6; }
  .block dd { margin: 0; font-variant-numeric: tabular-nums; }
  .alive { color: #81c995; }
  .gone { color: #f28b82; }
  .rig { grid-column: 1 / -1; border: 1px solid #5f6368; border-radius: 6px; padding: 8px; min-width: 0; }
  .rig-blocks { display: grid; gap: 16px; }
  .rig-spread { margin: 8px 2px 0; font-variant-numeric: tabular-nums; }
  a { color: #8ab4f8; }
  #empty { padding: 16px; color: #9aa0a6; }
</style>
</head>
<body>
<header>
  <h1>camview</h1>
  <span><span id="block-count">0</span> blocks</span>
  <span><span id="rig-count">0</span> rigs</span>
  <span>frames shown: <span id="frames-shown">0</span></span>
  <span id="status"></span>
</header>
<div id="empty">No block of this user is being written. Start a writer (camgrab) and it appears here.</div>
<main id="blocks"></main>
<script>
'use strict';
const blocks = new Map();  // name -> what the page keeps of a block
const rigs = new Map();    // the rig's block names, joined by ',' -> its row
let framesShown = 0;
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// How a frame's bytes become pixels, as the server decides for its stills.
function layoutOf(format, bpp) {
  const named = { mono8: ['grey8', 1], mono16: ['grey16', 2], bgr8: ['bgr8', 3], bgra8: ['bgrx8', 4] };
  if (named[format]) return named[format][1] === bpp ? named[format][0] : null;
  if (/^bayer_..8$/.test(format)) return bpp === 1 ? 'grey8' : null;
  return [null, 'grey8', 'grey16', 'bgr8', 'bgrx8'][bpp] || null;
}

function field(dl, label, cls) {
  const dt = document.createElement('dt');
  const dd = document.createElement('dd');
  dt.textContent = label;
  dd.className = cls;
  dl.append(dt, dd);
  return dd;
}

function makeBlock(name) {
  const card = document.createElement('section');
  card.className = 'block';
  card.dataset.name = name;
  card.dataset.frames = '0';
  const title = document.createElement('h2');
  title.textContent = name;
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 240;
  const dl = document.createElement('dl');
  const b = {
    name, card, canvas, ctx: canvas.getContext('2d'), image: null, gone: false, info: null,
    shown: 0, shownStored: [],
    geometry: field(dl, 'geometry', 'geometry'), format: field(dl, 'format', 'format'),
    fps: field(dl, 'frame rate', 'fps'), sequence: field(dl, 'frame shown', 'sequence'),
    drops: field(dl, 'stored / dropped', 'drops'), writer: field(dl, 'writer', 'writer'),
    still: field(dl, 'still', 'still'),
  };
  const link = document.createElement('a');
  link.href = '/still/' + encodeURIComponent(name) + '.png';
  link.textContent = 'newest frame as PNG';
  link.target = '_blank';
  b.still.append(link);
  card.append(title, canvas, dl);
  $('blocks').append(card);
  return b;
}

function showInfo(b) {
  const i = b.info;
  if (!i.present) {
    b.geometry.textContent = '-';
    b.writer.textContent = i.reason;
    b.writer.className = 'writer gone';
    return;
  }
  // What the newest frame's answer said is newer than the list's.
  const live = Object.assign({}, i, b.live || {});
  b.geometry.textContent = `${i.width} \u00d7 ${i.height}, ${i.bytes_per_pixel} byte${i.bytes_per_pixel === 1 ? '' : 's'}` +
      ` per pixel, ${i.slots} slots`;
  b.format.textContent = i.format + (layoutOf(i.format, i.bytes_per_pixel) ? '' : ' (not shown)');
  b.fps.textContent = (live.fps === null ? '-' : live.fps.toFixed(1)) + ' fps stored, ' +
      b.shownStored.length + ' shown';
  b.drops.textContent = `${live.stored} / ${live.dropped}`;
  b.writer.textContent = `process ${i.writer_process}, ${live.writer_alive ? 'alive' : 'gone'}` +
      `, acquisition ${live.acquisition}`;
  b.writer.className = 'writer ' + (live.writer_alive ? 'alive' : 'gone');
}

function draw(b, bytes, w, h, layout) {
  const c = b.canvas;
  if (c.width !== w || c.height !== h || !b.image) {
    c.width = w;
    c.height = h;
    b.image = b.ctx.createImageData(w, h);
  }
  const out = b.image.data;
  const n = w * h;
  if (layout === 'grey8') {
    for (let i = 0, j = 0; i < n; i++, j += 4) { const v = bytes[i]; out[j] = v; out[j + 1] = v; out[j + 2] = v; out[j + 3] = 255; }
  } else if (layout === 'grey16') {  // little-endian samples: the high byte is shown
    for (let i = 0, j = 0; i < n; i++, j += 4) { const v = bytes[2 * i + 1]; out[j] = v; out[j + 1] = v; out[j + 2] = v; out[j + 3] = 255; }
  } else {
    const k0 = layout === 'bgr8' ? 3 : 4;
    for (let i = 0, j = 0, k = 0; i < n; i++, j += 4, k += k0) {
      out[j] = bytes[k + 2]; out[j + 1] = bytes[k + 1]; out[j + 2] = bytes[k]; out[j + 3] = 255;
    }
  }
  b.ctx.putImageData(b.image, 0, 0);
}

// Every step-th pixel is enough where the canvas is shown smaller than the frame.
function stepFor(b) {
  const i = b.info;
  if (!i || !i.present) return 1;
  const shown = Math.max(1, b.canvas.clientWidth * (window.devicePixelRatio || 1));
  return Math.min(64, Math.max(1, Math.floor(i.width / shown)));
}

// Browsers open a few connections per server only: the feeds take turns at four of them, so
// that the list and the stills always find one.
const feedSlots = { free: 4, waiting: [] };
function takeSlot() {
  if (feedSlots.free > 0) { feedSlots.free--; return Promise.resolve(); }
  return new Promise((done) => feedSlots.waiting.push(done));
}
function giveSlot() {
  const next = feedSlots.waiting.shift();
  if (next) next(); else feedSlots.free++;
}

// The live feed of one block: asks for the next frame after the one drawn last, draws it, again.
async function feed(b) {
  let after = 0;
  let acquisition = null;
  while (!b.gone) {
    let url = `/frame/${encodeURIComponent(b.name)}?after=${after}&wait=500&step=${stepFor(b)}`;
    if (acquisition !== null) url += `&acquisition=${acquisition}`;
    let r = null;
    let bytes = null;
    await takeSlot();
    try {
      r = await fetch(url, { cache: 'no-store' });
      if (r.status === 200) bytes = new Uint8Array(await r.arrayBuffer());
    } catch (e) {
      r = null;
    } finally {
      giveSlot();
    }
    if (r === null || (r.status !== 200 && r.status !== 204)) {
      await sleep(1000);
      continue;
    }
    const h = (key) => r.headers.get(key);
    const fps = h('X-Fps');
    b.live = { writer_alive: h('X-Writer-Alive') === '1', acquisition: Number(h('X-Acquisition')),
               stored: Number(h(r.status === 200 ? 'X-Stored' : 'X-Sequence')) };
    if (r.status === 204) {
      if (!b.live.writer_alive) await sleep(1000);
      continue;
    }
    Object.assign(b.live, { dropped: Number(h('X-Dropped')), fps: fps === null ? null : Number(fps) });
    const w = Number(h('X-Width'));
    const ht = Number(h('X-Height'));
    const bpp = Number(h('X-Bytes-Per-Pixel'));
    const layout = layoutOf(h('X-Format'), bpp);
    after = h('X-Sequence');
    acquisition = h('X-Acquisition');
    if (!layout || bytes.length < w * ht * bpp) {
      await sleep(1000);
      continue;
    }
    draw(b, bytes, w, ht, layout);
    b.shown++;
    // The frames shown in the last second of the camera's time, by their receive times.
    const stored = Number(h('X-Receive-Time')) / 1e6;
    b.shownStored = b.shownStored.filter((t) => stored - t < 1000 && t <= stored);
    b.shownStored.push(stored);
    b.card.dataset.frames = String(b.shown);
    if (!b.card.dataset.firstSequence) b.card.dataset.firstSequence = after;
    b.card.dataset.lastSequence = after;
    b.sequence.textContent = 'sequence ' + after;
    framesShown++;
    $('frames-shown').textContent = String(framesShown);
    if (b.info) showInfo(b);
  }
}

// A rig's row: its blocks side by side, and under them what its newest complete set says.
function makeRig(key) {
  const row = document.createElement('div');
  row.className = 'rig';
  row.dataset.rig = key;
  const cards = document.createElement('div');
  cards.className = 'rig-blocks';
  const spread = document.createElement('p');
  spread.className = 'rig-spread';
  row.append(cards, spread);
  $('blocks').prepend(row);
  return { row, cards, spread };
}

function describeRig(rig) {
  const by = { trigger: 'by trigger', frame_id: 'by frame id', time: 'by receive time' }[rig.matching] || 'by ?';
  let set = 'no complete set yet';
  if (rig.key !== null) {
    const key = rig.matching === 'trigger' ? `trigger ${rig.key}` : rig.matching === 'frame_id' ? `frame id ${rig.key}` : 'newest set';
    set = `${key}: receive times ${rig.spread_ms.toFixed(3)} ms apart`;
  }
  const within = rig.matching === 'time' ? ` within ${rig.tolerance_ms.toFixed(3)} ms` : '';
  return `rig of ${rig.blocks.length} blocks, ${by}${within}; ${set}; sets held: ${rig.complete} complete, ` +
      `${rig.incomplete} incomplete`;
}

// Puts the blocks of every rig in its row, and every other block back into the grid.
function showRigs(list) {
  const inRig = new Set();
  const listed = new Set();
  for (const rig of list || []) {
    const key = rig.blocks.join(',');
    listed.add(key);
    let r = rigs.get(key);
    if (!r) {
      r = makeRig(key);
      rigs.set(key, r);
    }
    r.cards.style.gridTemplateColumns = `repeat(${rig.blocks.length}, minmax(0, 1fr))`;
    for (const name of rig.blocks) {
      const b = blocks.get(name);
      if (!b || inRig.has(name)) continue;
      inRig.add(name);
      if (b.card.parentNode !== r.cards) r.cards.append(b.card);
    }
    r.spread.textContent = describeRig(rig);
  }
  for (const [name, b] of blocks) {
    if (!inRig.has(name) && b.card.parentNode !== $('blocks')) $('blocks').append(b.card);
  }
  for (const [key, r] of rigs) {
    if (!listed.has(key)) {
      r.row.remove();
      rigs.delete(key);
    }
  }
  $('rig-count').textContent = String(rigs.size);
}

async function refresh() {
  try {
    const r = await fetch('/api/blocks', { cache: 'no-store' });
    if (!r.ok) throw new Error(`the list answered ${r.status}`);
    const list = await r.json();
    const listed = new Set();
    for (const info of list.blocks) {
      listed.add(info.name);
      let b = blocks.get(info.name);
      if (!b) {
        b = makeBlock(info.name);
        blocks.set(info.name, b);
        b.info = info;
        feed(b);
      }
      b.info = info;
      showInfo(b);
    }
    for (const [name, b] of blocks) {
      if (!listed.has(name)) {
        b.gone = true;
        b.card.remove();
        blocks.delete(name);
      }
    }
    showRigs(list.rigs);
    $('block-count').textContent = String(blocks.size);
    $('empty').hidden = blocks.size > 0;
    $('status').textContent = '';
  } catch (e) {
    $('status').textContent = 'camview does not answer: ' + e.message;
  }
  setTimeout(refresh, 500);
}

refresh();
</script>
</body>
</html>
)CAMVIEWPAGE";

}  // namespace camview
