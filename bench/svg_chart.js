'use strict';
// The workload run's results as a bar chart in plain SVG: one panel per
// number of calls in flight, one group of bars per workload (one bar per
// engine), operations per second on a logarithmic axis (the workloads'
// rates differ by a hundredfold), each bar labelled with its rate.

const COLORS = ['#2b6cb0', '#c05621', '#2f855a'];
const ENGINES = ['ours', 'better-sqlite3', 'lmdb'];

const escape = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const short = (n) => (n >= 1e6 ? `${(n / 1e6).toFixed(1)}M` : n >= 1e3 ? `${(n / 1e3).toFixed(n >= 1e4 ? 0 : 1)}k` : n.toFixed(0));

// `rows`: { workload, inflight, ops: [ours, better-sqlite3, lmdb] }.
function ycsbChart(rows, { title = 'Workloads A-F: operations per second (log scale)' } = {}) {
  const inflights = [...new Set(rows.map((r) => r.inflight))];
  const workloads = [...new Set(rows.map((r) => r.workload))];
  const values = rows.flatMap((r) => r.ops).filter((x) => x > 0);
  const lo = 10 ** Math.floor(Math.log10(Math.min(...values, 1e9)));
  const hi = 10 ** Math.ceil(Math.log10(Math.max(...values, 1)));

  const bar = 16;
  const groupGap = 22;
  const groupWidth = ENGINES.length * bar + groupGap;
  const panelWidth = workloads.length * groupWidth + 20;
  const left = 60;
  const top = 84;
  const plotHeight = 260;
  const width = left + inflights.length * (panelWidth + 30) + 10;
  const height = top + plotHeight + 60;
  const y = (v) => top + plotHeight - (Math.log10(v / lo) / Math.log10(hi / lo)) * plotHeight;

  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="sans-serif" font-size="11">`);
  out.push(`<rect width="${width}" height="${height}" fill="#fff"/>`);
  out.push(`<text x="${left}" y="20" font-size="14" font-weight="bold">${escape(title)}</text>`);
  ENGINES.forEach((name, i) => {
    const x = left + i * 130;
    out.push(`<rect x="${x}" y="30" width="12" height="12" fill="${COLORS[i]}"/>`);
    out.push(`<text x="${x + 16}" y="40">${escape(name)}</text>`);
  });
  // The axis: one line and label per power of ten.
  for (let v = lo; v <= hi; v *= 10) {
    out.push(`<line x1="${left}" x2="${width - 10}" y1="${y(v).toFixed(1)}" y2="${y(v).toFixed(1)}" stroke="#ddd"/>`);
    out.push(`<text x="${left - 6}" y="${(y(v) + 4).toFixed(1)}" text-anchor="end">${short(v)}</text>`);
  }
  inflights.forEach((inflight, p) => {
    const x0 = left + 10 + p * (panelWidth + 30);
    out.push(`<text x="${x0 + panelWidth / 2}" y="${height - 12}" text-anchor="middle" font-weight="bold">${inflight} in flight</text>`);
    workloads.forEach((w, g) => {
      const row = rows.find((r) => r.workload === w && r.inflight === inflight);
      const gx = x0 + g * groupWidth;
      out.push(`<text x="${gx + (ENGINES.length * bar) / 2}" y="${top + plotHeight + 16}" text-anchor="middle">${escape(w)}</text>`);
      if (!row) return;
      row.ops.forEach((v, i) => {
        if (!(v > 0)) return;
        const bx = gx + i * bar;
        const by = y(Math.max(v, lo));
        out.push(`<rect x="${bx}" y="${by.toFixed(1)}" width="${bar - 2}" height="${(top + plotHeight - by).toFixed(1)}" fill="${COLORS[i]}"><title>${escape(`${w}, ${inflight} in flight, ${ENGINES[i]}: ${v.toFixed(0)} ops/s`)}</title></rect>`);
        const lx = (bx + (bar - 2) / 2).toFixed(1);
        const ly = (by - 4).toFixed(1);
        out.push(`<text x="${lx}" y="${ly}" font-size="9" dominant-baseline="middle" transform="rotate(-90 ${lx} ${ly})">${short(v)}</text>`);
      });
    });
  });
  out.push(`<line x1="${left}" x2="${left}" y1="${top}" y2="${top + plotHeight}" stroke="#333"/>`);
  out.push(`<line x1="${left}" x2="${width - 10}" y1="${top + plotHeight}" y2="${top + plotHeight}" stroke="#333"/>`);
  out.push('</svg>');
  return out.join('\n') + '\n';
}

module.exports = { ycsbChart };
