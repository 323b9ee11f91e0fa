// Compiled with `tsc --strict --noEmit`: the declared types accept the
// layer's intended use and refuse misuse (each @ts-expect-error must fail).
import { openStore, copyDatabase, Store, StoreError, U64, type Entry, type Key, type KeyPart, type CommitResult } from 'kvstore-native';

async function tour(): Promise<void> {
  const store: Store = openStore(':memory:', { log: false });
  const key: Key = ['user', 1, 2n, true, null, new Uint8Array([0])];
  await store.put(key, { name: 'a' }, { expireIn: 1000 });
  const e = await store.get<{ name: string }>(key);
  if (e !== null) {
    const name: string = e.value.name;
    const version: string = e.version;
    const bytes: Uint8Array = e.keyBytes;
    const first: KeyPart = e.key[0];
    void [name, version, bytes, first];
  }
  const many: (Entry<number> | null)[] = await store.getMany<number>([['a'], ['b']]);
  void many;

  const scan = store.scan<number>({ prefix: ['user'] }, { pageSize: 10, reverse: true, limit: 5 });
  for await (const entry of scan) {
    const n: number = entry.value;
    void n;
  }
  const cursor: string | undefined = scan.cursor;
  store.scan({ start: ['a'], end: ['b'] }, { cursor });

  const r: CommitResult = await store
    .write()
    .expect(['a'], null)
    .add(['n'], new U64(1n))
    .add(['f'], 1.5, { min: 0, max: 10, clamp: true })
    .add(['b'], 1n, { max: 5n })
    .min(['m'], new U64(3n))
    .max(['m'], new U64(4n))
    .putUnderVersion(['log'], 'x')
    .send({ job: 1 }, { delay: 10, retryDelays: [100], fallbackKeys: [['dead']] })
    .commit();
  if (r.ok) {
    const v: string = r.version;
    void v;
  }

  const consumer = store.consume<{ job: number }>(async (m) => {
    const job: number = m.job;
    void job;
  }, { concurrency: 4 });
  await consumer.stop();
  await consumer.done;

  for await (const slots of store.watch<string>([['a'], ['b']])) {
    const first: Entry<string> | null = slots[0];
    void first;
    break;
  }

  try {
    store.close();
  } catch (err) {
    if (err instanceof StoreError) {
      const code: string = err.code;
      void code;
    }
  }
  const big: bigint = new U64(5n).value;
  void big;

  const { file } = await store.backup('/tmp/b.db', { overwrite: true, onProgress: ({ done, total, unit }) => void [done, total, unit] });
  void file;
  const copied: { entries: number; messages: number } = await copyDatabase('a.db', 'etcd://127.0.0.1:2379/p');
  void copied;
  // @ts-expect-error overwrite is a boolean
  await store.backup('/tmp/b.db', { overwrite: 'yes' });

  // @ts-expect-error a key is an array of parts
  await store.get('a');
  // @ts-expect-error objects are not key parts
  await store.get([{}]);
  // @ts-expect-error U64 amounts take no bounds
  store.write().add(['n'], new U64(1n), { max: 3 });
  // @ts-expect-error bounds have the amount's kind
  store.write().add(['n'], 1, { max: 3n });
  // @ts-expect-error min takes a U64
  store.write().min(['n'], 1);
  // @ts-expect-error a selector needs a prefix or start and end
  store.scan({ start: ['a'] });
}
void tour;
