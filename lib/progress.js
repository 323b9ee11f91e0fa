'use strict';
// Progress of a long operation: programs get onProgress({ done, total })
// calls; the command-line tool draws them as one line on a terminal.
//
// The line shows done of total, the rate and the time left, redrawn at
// most every REDRAW_MS, and ends with the final figures and a line break.

const REDRAW_MS = 250;

const count = (n) => Math.round(n).toLocaleString('en-US');

function duration(seconds) {
  if (!Number.isFinite(seconds)) return '?';
  const s = Math.max(0, Math.round(seconds));
  const m = Math.floor(s / 60);
  return `${m}:${String(s % 60).padStart(2, '0')}`;
}

/**
 * An onProgress callback drawing on `stream` (standard error), or undefined
 * when `stream` is not a terminal or `quiet` is set. `unit` names what is
 * counted ('entries', 'pages'). Call the returned function's end() once the
 * work is over.
 */
function terminalProgress(label, { stream = process.stderr, quiet = false, now = Date.now } = {}) {
  if (quiet || !stream.isTTY) return undefined;
  const started = now();
  let drawn = 0;
  let last = null;
  let shown = false;
  const draw = () => {
    const { done, total, unit = 'entries' } = last;
    const seconds = (now() - started) / 1000;
    const rate = seconds > 0 ? done / seconds : 0;
    const left = rate > 0 && total >= done ? (total - done) / rate : Infinity;
    const of = total > 0 ? ` of ${count(total)}` : '';
    stream.write(`\r\x1b[2K${label}: ${count(done)}${of} ${unit}, ${count(rate)}/s, ${duration(left)} left`);
    shown = true;
  };
  const onProgress = (figures) => {
    last = figures;
    const t = now();
    if (t - drawn < REDRAW_MS) return;
    drawn = t;
    draw();
  };
  onProgress.end = () => {
    if (last !== null) draw();
    if (shown) stream.write('\n');
  };
  return onProgress;
}

// Calls `onProgress` (if any) with the figures; an exception it throws
// stops the work, as the caller's own error.
function report(onProgress, done, total, unit) {
  if (onProgress === undefined) return;
  const figures = { done, total: Math.max(total, done) };
  if (unit !== undefined) figures.unit = unit;
  onProgress(figures);
}

module.exports = { terminalProgress, report, REDRAW_MS };
