'use strict';
// A tour of the store: tuple keys and scans, a batch whose expectation
// fails and one whose expectation holds, counters, expiry, the queue with a
// failing handler retried, and a watch.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openStore, U64, StoreError } = require('..');

// JSON, with bigints as 5n and U64s as U64(5) (seen before their toJSON).
const show = (v) => JSON.stringify(v, function (k, x) {
  const raw = this[k];
  return raw instanceof U64 ? `U64(${raw.value})` : typeof raw === 'bigint' ? `${raw}n` : x;
});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-demo-'));
  const store = openStore(path.join(dir, 'demo.db'));
  try {
    console.log('--- keys and scans');
    await store.write()
      .put(['user', 1n], { name: 'Ada', city: 'London' })
      .put(['user', 2n], { name: 'Grace', city: 'New York' })
      .put(['user', 10n], { name: 'Linus', city: 'Helsinki' })
      .put(['score', -1.5], 'negative numbers sort first')
      .put(['score', 0], 'zero')
      .put(['score', 2.25], 'then the positive ones')
      .commit();
    for await (const e of store.scan({ prefix: ['user'] })) console.log(`  ${show(e.key)} = ${show(e.value)}`);
    const page = store.scan({ prefix: ['score'] }, { reverse: true, limit: 2 });
    for await (const e of page) console.log(`  reverse: ${show(e.key)} = ${e.value}`);
    for await (const e of store.scan({ prefix: ['score'] }, { reverse: true, cursor: page.cursor })) {
      console.log(`  resumed from the cursor: ${show(e.key)} = ${e.value}`);
    }

    console.log('--- a batch guarded by an expectation');
    const ada = await store.get(['user', 1n]);
    await store.put(['user', 1n], { ...ada.value, city: 'Paris' }); // someone else moves Ada
    const stale = await store.write().expect(['user', 1n], ada.version).put(['user', 1n], { ...ada.value, name: 'Ada L.' }).commit();
    console.log(`  with the version read before the change: ${show(stale)}`);
    const fresh = await store.get(['user', 1n]);
    const ok = await store.write().expect(['user', 1n], fresh.version).put(['user', 1n], { ...fresh.value, name: 'Ada L.' }).commit();
    console.log(`  with the current version: ${show(ok)}; now ${show((await store.get(['user', 1n])).value)}`);

    console.log('--- counters');
    await store.write().add(['visits'], new U64(1n)).add(['visits'], new U64(41n)).commit();
    await store.write().add(['stock'], 3).add(['stock'], -10, { min: 0, clamp: true }).commit();
    await store.write().max(['best'], new U64(7n)).max(['best'], new U64(5n)).commit();
    const [visits, stock, best] = await store.getMany([['visits'], ['stock'], ['best']]);
    console.log(`  visits ${show(visits.value)}, stock clamped at ${stock.value}, best ${show(best.value)}`);
    try {
      await store.write().add(['stock'], -1, { min: 0 }).commit();
    } catch (err) {
      if (!(err instanceof StoreError)) throw err;
      console.log(`  below the bound without clamp: ${err.code}: ${err.message}`);
    }

    console.log('--- expiry');
    await store.put(['session', 'abc'], 'short-lived', { expireIn: 100 });
    console.log(`  now: ${show((await store.get(['session', 'abc'])).value)}`);
    while ((await store.get(['session', 'abc'])) !== null) await sleep(100);
    console.log('  a moment later: gone');

    console.log('--- a watch');
    const watch = store.watch([['visits'], ['nobody']]);
    const first = await watch.next();
    console.log(`  now: ${first.value.map((e) => (e ? show(e.value) : 'absent')).join(', ')}`);
    const next = watch.next();
    await store.write().add(['visits'], new U64(1n)).commit();
    console.log(`  after a visit: ${(await next).value.map((e) => (e ? show(e.value) : 'absent')).join(', ')}`);
    await watch.return();

    console.log('--- the queue, with a handler that fails once');
    let attempts = 0;
    let delivered;
    const handled = new Promise((resolve) => { delivered = resolve; });
    const consumer = store.consume(async (message) => {
      attempts++;
      if (attempts === 1) {
        console.log(`  attempt 1 of ${show(message)}: fails`);
        throw new Error('mail server down');
      }
      console.log(`  attempt ${attempts} of ${show(message)}: sent`);
      delivered();
    });
    await store.send({ mail: 'welcome', to: 'ada' }, { retryDelays: [50, 500], fallbackKeys: [['undelivered', 'welcome']] });
    await handled;
    await consumer.stop();
    const fallback = await store.get(['undelivered', 'welcome']);
    console.log(`  delivered on a retry, so nothing under the fallback key: ${show(fallback)}`);
  } finally {
    store.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
