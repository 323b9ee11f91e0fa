'use strict';
// Calls in flight for the benches: `inflight` lanes, each awaiting `op(i)`
// (i counts the calls started) over and over until `ms` have passed.
// Latencies are kept only when one call is in flight at a time (with more,
// they measure the queue, not the call).
async function runLanes(op, inflight, ms) {
  const end = performance.now() + ms;
  const latencies = [];
  let done = 0;
  const lane = async () => {
    while (performance.now() < end) {
      const t = performance.now();
      await op(done++);
      if (inflight === 1) latencies.push(performance.now() - t);
    }
  };
  const t0 = performance.now();
  await Promise.all(Array.from({ length: inflight }, lane));
  return { done, secs: (performance.now() - t0) / 1000, latencies };
}

module.exports = { runLanes };
