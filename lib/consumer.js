'use strict';
// Queue consumers. A consumer hands each due message's value to its
// handler, up to `concurrency` at once, and finishes the message as a
// success when the handler resolves, as a failure when it throws (the
// engine then retries it along its delays, and finally stores it under its
// fallback keys).
//
// The engine offers no way to withdraw a waiting dequeue, so dequeues
// belong to the store's MessagePump rather than to one consumer: it keeps
// as many waiting as the store's consumers have free slots and hands each
// message to a consumer with room. A message that arrives after its
// consumer stopped goes to another consumer of the store, or waits for the
// next one; one still waiting when the store closes is delivered again
// once its lease lapses.
//
// The pump's dequeues do not keep the process alive, since one may wait
// on after its consumer stopped; the pump keeps the process alive itself,
// with a timer, exactly while the store has consumers (running or
// finishing their last messages).
const v8 = require('node:v8');
const native = require('./native');
const { invalid, optionBag, integerIn } = require('./options');

const MAX_CONCURRENCY = 1000;

class MessagePump {
  #store;
  #waiting = 0; // dequeues the engine has not answered yet
  #held = []; // messages received while no consumer had room
  #keepAlive = null; // a timer, while the store has consumers

  constructor(store) {
    this.#store = store;
  }

  // Hands held messages to consumers with room, then asks the engine for
  // as many messages as there is room left. Called whenever a consumer
  // comes, goes or frees a slot.
  poke() {
    const s = this.#store;
    if (s.consumers.size === 0) {
      clearInterval(this.#keepAlive);
      this.#keepAlive = null;
    } else {
      this.#keepAlive ??= setInterval(() => {}, 2 ** 31 - 1);
    }
    if (s.closed) {
      this.#held.length = 0;
      return;
    }
    let room = 0;
    for (const c of s.consumers) {
      while (c.room > 0 && this.#held.length > 0) c.deliver(this.#held.shift());
      room += c.room;
    }
    while (this.#waiting < room) {
      this.#waiting++;
      native.dequeueNextMessage(s.db, s.log, false).then(
        (msg) => this.#received(msg),
        () => this.#received(undefined),
      );
    }
  }

  #received(msg) {
    this.#waiting--;
    if (msg === undefined || this.#store.closed) return;
    for (const c of this.#store.consumers) {
      if (c.room > 0) {
        c.deliver(msg);
        return;
      }
    }
    this.#held.push(msg);
  }
}

class Consumer {
  #store;
  #handler;
  #concurrency;
  #running = 0;
  #stopping = false;
  #resolveDone;

  constructor(store, handler, options) {
    if (typeof handler !== 'function') throw invalid('handler must be a function');
    const o = optionBag(options, 'options');
    this.#concurrency = o.concurrency === undefined ? 1 : integerIn(o.concurrency, 1, MAX_CONCURRENCY, 'concurrency');
    this.#handler = handler;
    this.#store = store;
    const done = new Promise((resolve) => {
      this.#resolveDone = resolve;
    });
    this.control = {
      // Takes no new messages; resolves once the running handlers ended and
      // their messages were finished.
      stop: () => {
        this.#stop();
        return done;
      },
      done,
    };
    store.consumers.add(this);
    store.pump.poke();
  }

  // Free handler slots (none once stopping).
  get room() {
    return this.#stopping ? 0 : this.#concurrency - this.#running;
  }

  deliver(msg) {
    this.#running++;
    this.#handle(msg);
  }

  async #handle(msg) {
    let ok = true;
    try {
      await this.#handler(v8.deserialize(msg.bytes));
    } catch {
      ok = false;
    }
    const s = this.#store;
    if (!s.closed) {
      try {
        await native.finishMessage(s.db, msg.messageId, ok, s.log);
      } catch {
        // Not finished (the store closed meanwhile, or storage failed): the
        // engine delivers the message again once its lease lapses.
      }
    }
    this.#running--;
    if (this.#stopping) {
      if (this.#running === 0) this.#end();
    } else {
      s.pump.poke();
    }
  }

  #stop() {
    if (this.#stopping) return;
    this.#stopping = true;
    if (this.#running === 0) this.#end();
  }

  storeClosed() {
    this.#stop();
  }

  #end() {
    this.#store.consumers.delete(this);
    this.#store.pump.poke();
    this.#resolveDone();
  }
}

module.exports = { Consumer, MessagePump };
