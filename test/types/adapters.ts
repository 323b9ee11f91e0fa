// Compiled with `tsc --strict --noEmit`: the adapters' declared types
// accept their intended use and refuse misuse (each @ts-expect-error must
// fail).
import Keyv from 'keyv';
import { openStore } from 'kvstore-native';
import { KvstoreLevel } from 'kvstore-native/level';
import { KvstoreKeyv } from 'kvstore-native/keyv';

async function level(): Promise<void> {
  const db = new KvstoreLevel<string, { n: number }>(':memory:', { valueEncoding: 'json' });
  await db.put('a', { n: 1 });
  const v: { n: number } | undefined = await db.get('a');
  for await (const [key, value] of db.iterator({ gte: 'a', reverse: true, limit: 10 })) void [key.length, value.n];
  const location: string = db.location;
  // @ts-expect-error values are { n: number }
  await db.put('b', 'text');
  // @ts-expect-error a location is required
  void new KvstoreLevel();
  void [v, location];
  await db.close();
}

async function keyv(): Promise<void> {
  const cache = new Keyv<number>({ store: new KvstoreKeyv('./cache.db') });
  await cache.set('k', 1, 1000);
  const shared = new KvstoreKeyv(openStore(':memory:'), { prefix: 'cache' });
  const n: number | undefined = await shared.get<number>('k');
  const gone: boolean = await shared.delete('k');
  // @ts-expect-error the target is a path or a Store
  void new KvstoreKeyv(42);
  // @ts-expect-error the prefix is a string
  void new KvstoreKeyv(':memory:', { prefix: 1 });
  void [n, gone];
  await shared.disconnect();
}

void [level, keyv];
