'use strict';
// The one error class of the JavaScript layer. Every error the layer makes
// is a StoreError with a `code`:
//   Closed            the store was closed
//   InvalidKey        a key (or prefix) that is not a valid array of parts
//   InvalidValue      a value or message that cannot be serialized
//   InvalidArgument   any other bad argument (options, versions, cursors)
//   InvalidState      a batch used after its commit
//   KeyTooLong, ValueTooLong, TooManyReadRanges, TooManyChecks,
//   TooManyMutations, AtomicWriteTooLarge, TooManyQueueUndeliveredKeys,
//   TooManyQueueBackoffIntervals, QueueBackoffIntervalTooLarge
//                     a request over one of the engine's limits (limits.js),
//                     named as the engine names it
// Errors of the engine keep the engine's own code and message and carry the
// engine's Error as `cause`.

class StoreError extends Error {
  constructor(code, message, options) {
    super(message, options);
    this.code = code;
  }

  get name() {
    return 'StoreError';
  }
}

function storeError(code, message) {
  return new StoreError(code, message);
}

// An engine rejection as a StoreError: same code, same message.
function fromEngine(err) {
  if (err instanceof StoreError) return err;
  const code = err && typeof err.code === 'string' ? err.code : 'GenericFailure';
  const message = err && typeof err.message === 'string' ? err.message : String(err);
  return new StoreError(code, message, { cause: err });
}

const closedError = () => new StoreError('Closed', 'the store is closed');

module.exports = { StoreError, storeError, fromEngine, closedError };
