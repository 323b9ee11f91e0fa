/// <reference types="node" />
// Types of the `kvstore-native/level` entry point.
import { AbstractLevel, AbstractDatabaseOptions } from 'abstract-level';

/**
 * An abstract-level database over this package's engine. Keys and values
 * are stored as bytes; keys sort bytewise. `location` is a file path, an
 * SQLite URI (`file:...`) or `':memory:'` (a database that lasts until
 * `close()`).
 *
 * Limits of the engine: keys of at most 2048 bytes and values of at most
 * 64 KiB (a larger one rejects with `LEVEL_INVALID_KEY` or
 * `LEVEL_INVALID_VALUE`); a batch of at most 1000 operations and 800 KiB
 * of keys and values, written as one atomic write (a larger one rejects
 * with `LEVEL_BATCH_TOO_LARGE`, nothing written).
 */
export class KvstoreLevel<KDefault = string, VDefault = string> extends AbstractLevel<
  Buffer | Uint8Array | string,
  KDefault,
  VDefault
> {
  constructor(location: string, options?: AbstractDatabaseOptions<KDefault, VDefault>);
  /** The location given to the constructor. */
  get location(): string;
}
