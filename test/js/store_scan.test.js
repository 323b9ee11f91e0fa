'use strict';
// Scans: selectors, pages, limits, reverse order and cursors.
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const { openStore } = require('../../lib');

async function filled(t, n = 25) {
  const store = openStore(':memory:');
  t.after(() => store.close());
  const batch = store.write();
  for (let i = 0; i < n; i++) batch.put(['item', i], i);
  batch.put(['item'], 'the prefix itself').put(['itemz', 0], 'beside').put(['a'], 'before');
  await batch.commit();
  return store;
}

async function collect(iterator) {
  const out = [];
  for await (const e of iterator) out.push(e.value);
  return out;
}

const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);

test('selectors pick their ranges, across pages, both ways', async (t) => {
  const store = await filled(t);
  const cases = [
    [{ prefix: ['item'] }, {}, range(0, 25)],
    [{ prefix: ['item'] }, { pageSize: 7 }, range(0, 25)],
    [{ prefix: ['item'] }, { pageSize: 5, reverse: true }, range(0, 25).reverse()],
    [{ prefix: ['item'] }, { pageSize: 4, limit: 9 }, range(0, 9)],
    [{ prefix: ['item'] }, { reverse: true, limit: 3 }, [24, 23, 22]],
    [{ prefix: ['item'], start: ['item', 20] }, { pageSize: 2 }, range(20, 25)],
    [{ prefix: ['item'], end: ['item', 3] }, {}, range(0, 3)],
    [{ prefix: ['item'], start: ['item', 3], end: ['item', 6] }, { reverse: true }, [5, 4, 3]],
    [{ start: ['item', 5], end: ['item', 8] }, { pageSize: 1 }, [5, 6, 7]],
    [{ start: ['item', 8], end: ['item', 5] }, {}, []],
    [{ prefix: ['nothing'] }, {}, []],
    [{ prefix: ['item'] }, { limit: 0 }, []],
  ];
  for (const [selector, options, expected] of cases) {
    assert.deepEqual(await collect(store.scan(selector, options)), expected, JSON.stringify([selector, options]));
  }
});

test('a cursor resumes just after its entry, forward and reverse', async (t) => {
  const store = await filled(t);
  for (const reverse of [false, true]) {
    const options = { pageSize: 4, reverse };
    const it = store.scan({ prefix: ['item'] }, options);
    assert.equal(it.cursor, undefined);
    const head = [];
    for await (const e of it) {
      head.push(e.value);
      if (head.length === 6) break;
    }
    const rest = await collect(store.scan({ prefix: ['item'] }, { ...options, cursor: it.cursor }));
    const all = reverse ? range(0, 25).reverse() : range(0, 25);
    assert.deepEqual([...head, ...rest], all);
  }
  const { cursor } = await (async () => {
    const it = store.scan({ prefix: ['item'] });
    await it.next();
    return it;
  })();
  assert.throws(() => store.scan({ prefix: ['itemz'] }, { cursor }), { code: 'InvalidArgument' });
  assert.throws(() => store.scan({ prefix: ['item'] }, { cursor: 'not a cursor!' }), { code: 'InvalidArgument' });
});

test('each page is one read, and breaking out reads nothing further', () => {
  const r = h.runChild(`
    const { openStore } = require(${JSON.stringify(require.resolve('../../lib'))});
    (async () => {
      const store = openStore(':memory:', { log: true });
      const b = store.write();
      for (let i = 0; i < 10; i++) b.put(['k', i], i);
      await b.commit();
      const seen = [];
      for await (const e of store.scan({ prefix: ['k'] }, { pageSize: 3 })) {
        seen.push(e.value);
        if (seen.length === 4) break;
      }
      console.log('seen ' + seen.join(','));
      for await (const e of store.scan({ prefix: ['k'] }, { pageSize: 5 })) seen.push(e.value);
      store.close();
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.split('\n');
  const reads = (from, to) => lines.slice(from, to).filter((l) => l.startsWith('[napi] snapshot_read: db_id=')).length;
  const mark = lines.indexOf('seen 0,1,2,3');
  assert.ok(mark > 0, r.stdout);
  assert.equal(reads(0, mark), 2); // two pages of three for four entries
  assert.equal(reads(mark, lines.length), 3); // 5 + 5 + an empty last page
});
