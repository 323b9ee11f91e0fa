// A user's TypeScript program against the installed package, compiled
// with `tsc --strict --noEmit` in a fresh project that holds only the
// package, typescript, @types/node and (for the Level adapter, its peer
// dependency) abstract-level: the root, `/level` and `/keyv` entry points.
import { openStore, StoreError, U64, type Entry, type KeyPart, type LimitErrorCode } from 'kvstore-native';
import { KvstoreLevel } from 'kvstore-native/level';
import { KvstoreKeyv } from 'kvstore-native/keyv';

async function main(): Promise<void> {
  const store = openStore(':memory:');
  await store.put(['user', 1n], { name: 'Ada' });
  const e: Entry<{ name: string }> | null = await store.get<{ name: string }>(['user', 1n]);
  if (e !== null) {
    const id: KeyPart = e.key[1];
    const name: string = e.value.name;
    void [id, name];
  }
  for await (const entry of store.scan<number>({ prefix: ['user'] })) void entry.key[0];
  await store.write().add(['visits'], new U64(1n)).commit();
  const limit: LimitErrorCode = 'ValueTooLong';
  try {
    await store.put(['big'], new Uint8Array(70000));
  } catch (err) {
    if (err instanceof StoreError && err.code === limit) void err.message;
  }
  store.close();

  const db = new KvstoreLevel<string, string>(':memory:');
  await db.put('a', 'b');
  await db.close();

  const cache = new KvstoreKeyv(':memory:', { prefix: 'cache' });
  await cache.set('k', 1, 1000);
  cache.on('error', (err: unknown) => void err);
  await cache.disconnect();
}

void main();
