/// <reference types="node" />
// Positional arguments; the last argument of every function is the logging
// flag, which switches this call's diagnostic lines on standard output on.

/** Opens a database file (created and migrated if new), or an in-memory one. Returns its id. */
export function open(path: string, inMemory: boolean | undefined | null, logging: boolean): number;
/** Stops the database's service and forgets its id; unknown ids are ignored. */
export function close(dbId: number, logging: boolean): undefined;
/** Reads key ranges: a `SnapshotRead` message in, a `SnapshotReadOutput` message out. */
export function snapshotRead(dbId: number, request: Buffer, logging: boolean): Promise<Buffer>;
/** Commits checks, mutations and enqueues: `AtomicWrite` in, `AtomicWriteOutput` out. */
export function atomicWrite(dbId: number, request: Buffer, logging: boolean): Promise<Buffer>;
/** Waits for the next due queue message; `undefined` when the database closes first. */
export function dequeueNextMessage(
  dbId: number,
  logging: boolean,
): Promise<{ bytes: Buffer; messageId: number } | undefined>;
/** Reports a dequeued message handled (`success`) or failed (retried later). */
export function finishMessage(dbId: number, messageId: number, success: boolean, logging: boolean): Promise<undefined>;
/** Starts watching keys: a `Watch` message in, a watch id out. */
export function startWatch(dbId: number, request: Buffer, logging: boolean): Promise<number>;
/** The next report of a watch (`WatchOutput`), or `undefined` once it has ended. */
export function dequeueNextWatchMessage(dbId: number, watchId: number, logging: boolean): Promise<Buffer | undefined>;
/** Ends a watch; unknown ids are ignored. */
export function endWatch(dbId: number, watchId: number, logging: boolean): undefined;
