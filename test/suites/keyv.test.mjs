// Runs @keyv/test-suite (with vitest, the runner it is written for)
// against KvstoreKeyv on a database file: the API, value, namespace and
// iterator cases. All stores of a run share one open database, as the
// Keyv instances of one program would.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as vitest from 'vitest';
import keyvTestSuite, { keyvIteratorTests } from '@keyv/test-suite';
import Keyv from 'keyv';
import { openStore } from '../../lib/index.js';
import { KvstoreKeyv } from '../../lib/keyv/index.js';

// Cases that cannot pass by design, by name, each with its reason.
const SKIP = new Map([]);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-keyv-suite-'));
const db = openStore(path.join(dir, 'keyv.sqlite'));
vitest.afterAll(() => {
  db.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

const it = (name, ...rest) => (SKIP.has(name) ? vitest.it.skip(name, ...rest) : vitest.it(name, ...rest));
const test = { ...vitest, it };
const store = () => new KvstoreKeyv(db);

keyvTestSuite(test, Keyv, store);
keyvIteratorTests(test, Keyv, store);
