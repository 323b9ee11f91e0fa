// The package's ESM entry: the same exports as the CommonJS one.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const api = require('./index.js');

export const {
  open,
  close,
  snapshotRead,
  atomicWrite,
  dequeueNextMessage,
  finishMessage,
  startWatch,
  dequeueNextWatchMessage,
  endWatch,
  openStore,
  copyDatabase,
  Store,
  StoreError,
  U64,
} = api;
export default api;
