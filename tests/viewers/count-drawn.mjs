#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// Loads a recording (procscope --record) with Chrome DevTools' own trace model,
// the one its performance panel draws from, and prints as one JSON object what
// that model would draw of it:
//   flows     the fork flows whose two ends are entries the panel draws
//   instants  per category, the instant events the panel draws on a thread track
//   threads   the thread tracks the model found
// Usage: node count-drawn.mjs FILE
import * as fs from 'node:fs';
import * as Trace from '@paulirish/trace_engine';

// The model measures layouts with DOMRect, which node lacks; nothing in a
// recording lays anything out, so an empty one is enough.
globalThis.DOMRect ??= class DOMRect {
  constructor(x = 0, y = 0, width = 0, height = 0) {
    Object.assign(this, {x, y, width, height, left: x, top: y, right: x + width, bottom: y + height});
  }
};
// Node 18 (Debian 12's) lacks this one method the model uses.
Array.prototype.toSorted ??= function toSorted(compare) {
  return [...this].sort(compare);
};

const file = process.argv[2];
if (!file) {
  console.error('usage: count-drawn.mjs FILE');
  process.exit(2);
}
const document = JSON.parse(fs.readFileSync(file, 'utf8'));
const events = Array.isArray(document) ? document : document.traceEvents;
if (!Array.isArray(events)) {
  console.error(`${file}: no traceEvents array`);
  process.exit(1);
}

const model = Trace.TraceModel.Model.createWithAllHandlers();
await model.parse(events);
const data = model.parsedTrace(0)?.data ?? model.parsedTrace(0);
if (!data?.Renderer || !data?.Flows) {
  console.error(`${file}: the trace model gave no renderer or flow data`);
  process.exit(1);
}

// What the panel draws of a thread is its tree: an entry the tree left out
// (it overlapped its neighbours) is not drawn, nor is a flow that ends on one.
const drawn = data.Renderer.entryToNode;
const instants = {};
let threads = 0;
for (const [, rendererProcess] of data.Renderer.processes) {
  for (const [, thread] of rendererProcess.threads) {
    ++threads;
    for (const entry of thread.entries) {
      if (!drawn.has(entry))
        continue;
      if (entry.ph === 'I' || entry.ph === 'i')
        instants[entry.cat] = (instants[entry.cat] ?? 0) + 1;
    }
  }
}
const flows = data.Flows.flows.filter(flow => flow.length >= 2 && flow.every(end => drawn.has(end))).length;
console.log(JSON.stringify({flows, instants, threads}));
