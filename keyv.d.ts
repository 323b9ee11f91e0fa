/// <reference types="node" />
// Types of the `kvstore-native/keyv` entry point.
import { EventEmitter } from 'node:events';
import { Store } from 'kvstore-native';

export interface KvstoreKeyvOptions {
  /** The first part of every key this store writes. Default `'keyv'`. */
  prefix?: string;
}

/**
 * A Keyv store over this package's engine: entries under
 * `[prefix, namespace, key]`, expiry handed to the engine. Give it a
 * database path (opened here, closed by `disconnect()`) or an open `Store`
 * (shared; `disconnect()` leaves it open). Values are stored with
 * `v8.serialize`, at most 64 KiB each.
 */
export class KvstoreKeyv extends EventEmitter {
  constructor(target: string | Store, options?: KvstoreKeyvOptions);
  /** Set by Keyv: the namespace of the keys this store reads and clears. */
  namespace: string | undefined;
  readonly opts: { dialect: 'sqlite'; url: string };
  get<Value = unknown>(key: string): Promise<Value | undefined>;
  getMany<Value = unknown>(keys: string[]): Promise<Array<Value | undefined>>;
  has(key: string): Promise<boolean>;
  hasMany(keys: string[]): Promise<boolean[]>;
  /** `ttl`: milliseconds until the entry expires; none when absent or 0. */
  set(key: string, value: unknown, ttl?: number): Promise<true>;
  /** Whether a live entry was deleted. */
  delete(key: string): Promise<boolean>;
  /** Whether any of `keys` held a live entry that was deleted. */
  deleteMany(keys: string[]): Promise<boolean>;
  /** Deletes every entry of the current namespace. */
  clear(): Promise<void>;
  /** `[key, value]` of each live entry of `namespace` (default: the current one), in key order. */
  iterator<Value = unknown>(namespace?: string): AsyncGenerator<[string, Value], void>;
  /** Closes the database if this store opened it. */
  disconnect(): Promise<void>;
}
