/// <reference types="node" />
// Positional arguments; the last required argument of every function is the
// logging flag, which switches this call's diagnostic lines on standard output on.

/** Opens a database file (created and migrated if new), or an in-memory one. Returns its id. */
export function open(path: string, inMemory: boolean | undefined | null, logging: boolean): number;
/** Stops the database's service and forgets its id; unknown ids are ignored. */
export function close(dbId: number, logging: boolean): undefined;
/** Reads key ranges: a `SnapshotRead` message in, a `SnapshotReadOutput` message out. */
export function snapshotRead(dbId: number, request: Buffer, logging: boolean): Promise<Buffer>;
/** Commits checks, mutations and enqueues: `AtomicWrite` in, `AtomicWriteOutput` out. */
export function atomicWrite(dbId: number, request: Buffer, logging: boolean): Promise<Buffer>;
/**
 * Waits for the next due queue message; `undefined` when the database closes first. While it
 * waits it keeps the process alive, unless `keepAlive` is `false`.
 */
export function dequeueNextMessage(
  dbId: number,
  logging: boolean,
  keepAlive?: boolean,
): Promise<{ bytes: Buffer; messageId: number } | undefined>;
/** Reports a dequeued message handled (`success`) or failed (retried later). */
export function finishMessage(dbId: number, messageId: number, success: boolean, logging: boolean): Promise<undefined>;
/** Starts watching keys: a `Watch` message in, a watch id out. */
export function startWatch(dbId: number, request: Buffer, logging: boolean): Promise<number>;
/** The next report of a watch (`WatchOutput`), or `undefined` once it has ended. */
export function dequeueNextWatchMessage(dbId: number, watchId: number, logging: boolean): Promise<Buffer | undefined>;
/** Ends a watch; unknown ids are ignored. */
export function endWatch(dbId: number, watchId: number, logging: boolean): undefined;

// ---- The store: typed keys and values over the functions above ----

/** One part of a key. Numbers are doubles and bigints integers: `1` and `1n` are different keys. */
export type KeyPart = string | number | bigint | boolean | null | Uint8Array;
/** A key: a non-empty array of parts, ordered part by part (by type, then value). */
export type Key = readonly KeyPart[];
/** A commit's version: 20 lower-case hex characters; compares as a string in commit order. */
export type Version = string;

/** An unsigned 64-bit integer, stored in the engine's counter form (8 bytes, little-endian). */
export class U64 {
  /** @throws RangeError outside [0, 2^64). */
  constructor(value: bigint | number);
  readonly value: bigint;
  toString(): string;
  toJSON(): string;
}

/**
 * Error codes of the layer; engine errors keep the engine's code (`'GenericFailure'`).
 * A request over one of the engine's limits is refused before it is sent, with the
 * limit's name as code and a message giving the size and the limit
 * ("value of 70002 bytes exceeds the limit of 65536").
 */
export type StoreErrorCode =
  | 'Closed'
  | 'InvalidKey'
  | 'InvalidValue'
  | 'InvalidArgument'
  | 'InvalidState'
  | LimitErrorCode
  | 'GenericFailure';

/** The limit a refused request broke. */
export type LimitErrorCode =
  | 'KeyTooLong'
  | 'ValueTooLong'
  | 'TooManyReadRanges'
  | 'TooManyChecks'
  | 'TooManyMutations'
  | 'AtomicWriteTooLarge'
  | 'TooManyQueueUndeliveredKeys'
  | 'TooManyQueueBackoffIntervals'
  | 'QueueBackoffIntervalTooLarge';

/** Every error of the store: a `code`, and for engine errors the engine's `Error` as `cause`. */
export class StoreError extends Error {
  readonly code: StoreErrorCode | (string & {});
}

export interface Entry<T = unknown> {
  /**
   * The key's parts. Keys written through the store always have parts; a
   * stored key that is not a tuple (written through the raw functions, and
   * met only by a scan) reads as an empty array: check `key.length === 0`
   * where such keys can exist, and read `keyBytes` instead.
   */
  key: KeyPart[];
  /** The stored key bytes. */
  keyBytes: Uint8Array;
  value: T;
  version: Version;
}

export interface OpenOptions {
  /** Writes the engine's diagnostic lines to standard output. Default false. */
  log?: boolean;
}

export type ScanSelector =
  | { prefix: Key; start?: Key; end?: Key }
  | { start: Key; end: Key };

export interface ScanOptions {
  reverse?: boolean;
  /** Most entries to yield. */
  limit?: number;
  /** Entries per snapshot read, 1–1000. Default 100. */
  pageSize?: number;
  /** A `cursor` from an earlier scan with the same selector and options. */
  cursor?: string;
}

export interface ScanIterator<T = unknown> extends AsyncIterableIterator<Entry<T>> {
  /** Resumes the scan just after the last entry yielded; undefined before the first. */
  readonly cursor: string | undefined;
  [Symbol.asyncIterator](): ScanIterator<T>;
}

export interface WatchIterator<T = unknown> extends AsyncIterableIterator<(Entry<T> | null)[]> {
  [Symbol.asyncIterator](): WatchIterator<T>;
}

export interface PutOptions {
  /** Milliseconds from now after which the engine removes the key. */
  expireIn?: number;
}

export interface AddOptions<N extends number | bigint> {
  min?: N;
  max?: N;
  /** Clamp to the bounds instead of refusing the write. */
  clamp?: boolean;
}

export interface SendOptions {
  /** Milliseconds before the message is due. Default 0. */
  delay?: number;
  /** Milliseconds before each retry of a failed delivery. */
  retryDelays?: number[];
  /** Keys the message is stored under once every delivery failed. */
  fallbackKeys?: Key[];
}

export type CommitResult = { ok: true; version: Version } | { ok: false };

export interface WriteBatch {
  /** The key's current version must be `version`; `null`: the key must be absent. */
  expect(key: Key, version: Version | null): this;
  put(key: Key, value: unknown, options?: PutOptions): this;
  remove(key: Key): this;
  add(key: Key, amount: U64): this;
  add(key: Key, amount: number, options?: AddOptions<number>): this;
  add(key: Key, amount: bigint, options?: AddOptions<bigint>): this;
  min(key: Key, amount: U64): this;
  max(key: Key, amount: U64): this;
  /** Stores under `prefix` followed by the commit's version. */
  putUnderVersion(prefix: Key, value: unknown, options?: PutOptions): this;
  send(message: unknown, options?: SendOptions): this;
  commit(): Promise<CommitResult>;
}

export interface ConsumeOptions {
  /** Handlers running at once. Default 1. */
  concurrency?: number;
}

export interface Consumer {
  /** Takes no new messages; resolves once running handlers ended and their messages were finished. */
  stop(): Promise<void>;
  /** Settles when the consumer has ended (stopped, or its store closed). */
  readonly done: Promise<void>;
}

/** Figures of a backup, copy, export or import under way. */
export interface Progress {
  /** Entries and messages done (pages, for the backup of an SQLite database). */
  done: number;
  /** All there are (counted first, or estimated); never below `done`. */
  total: number;
  /** `'pages'` for the backup of an SQLite database; absent for entries and messages. */
  unit?: 'pages';
}

export interface BackupOptions {
  /** Replace an existing file (default false: refused). */
  overwrite?: boolean;
  onProgress?: (progress: Progress) => void;
}

export interface CopyOptions {
  onProgress?: (progress: Progress) => void;
}

export class Store {
  constructor(path: string, options?: OpenOptions);
  readonly closed: boolean;
  get<T = unknown>(key: Key): Promise<Entry<T> | null>;
  getMany<T = unknown>(keys: readonly Key[]): Promise<(Entry<T> | null)[]>;
  scan<T = unknown>(selector: ScanSelector, options?: ScanOptions): ScanIterator<T>;
  write(): WriteBatch;
  put(key: Key, value: unknown, options?: PutOptions): Promise<{ version: Version }>;
  remove(key: Key): Promise<{ version: Version }>;
  send(message: unknown, options?: SendOptions): Promise<{ version: Version }>;
  consume<T = unknown>(handler: (message: T) => unknown, options?: ConsumeOptions): Consumer;
  watch<T = unknown>(keys: readonly Key[]): WatchIterator<T>;
  /**
   * Copies the whole database, as it is at one moment, into the new SQLite
   * file `file` while other calls and processes go on writing. The file
   * appears only once complete.
   */
  backup(file: string, options?: BackupOptions): Promise<{ file: string }>;
  close(): void;
}

/**
 * Copies every entry and queued message of the database `from` into the
 * empty database `to` (paths as openStore takes them), from one state of
 * the source. The destination's versions are its own commits'.
 */
export function copyDatabase(from: string, to: string, options?: CopyOptions): Promise<{ entries: number; messages: number }>;

/** Opens a store (synchronously): a file path, `':memory:'` or an SQLite URI. */
export function openStore(path: string, options?: OpenOptions): Store;

// ---- Adapters ----
// `kvstore-native/level` and `kvstore-native/keyv` are typed beside this
// file, in level.d.ts (KvstoreLevel, an abstract-level database) and
// keyv.d.ts (KvstoreKeyv, a Keyv store), so that these types declare only
// what each entry point exports.
