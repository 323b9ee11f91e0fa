// The same declarations serve an ES module importing the package.
import { openStore, U64, StoreError, open, type Entry } from 'kvstore-native';

const store = openStore(':memory:');
const entry: Entry<U64> | null = await store.get<U64>(['counter']);
const n: bigint | undefined = entry?.value.value;
const id: number = open(':memory:', undefined, false);
void [n, id, StoreError];
store.close();
