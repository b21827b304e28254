'use strict';
// A fixed number of worker threads, each with its own engines, and a bounded
// queue in front of them. Jobs run in arrival order; when every worker is busy
// and the queue is full, run() refuses at once instead of letting callers pile up.

const path = require('node:path');
const { Worker } = require('node:worker_threads');

class QueueFullError extends Error {
  constructor(queued) {
    super(`All engines are busy and ${queued} requests are already waiting`);
    this.name = 'QueueFullError';
  }
}

class EngineFailure extends Error {
  // `failure` is what the worker reported: status, statusName, messageStack, message.
  constructor(failure) {
    super(failure.message);
    this.name = 'EngineFailure';
    Object.assign(this, failure);
  }
}

class EnginePool {
  #options;
  #slots = [];
  #queue = [];
  #nextId = 1;
  #closing = false;
  #averageMs = 0; // of recent jobs, for the wait a refused caller is told

  /**
   * @param {{model: string, device?: string, punctuation?: boolean, size?: number, queueLimit?: number}} options
   */
  constructor(options) {
    this.#options = { device: 'best', punctuation: true, size: 1, queueLimit: 16, ...options };
  }

  get size() {
    return this.#options.size;
  }

  get stats() {
    return {
      engines: this.#slots.length,
      busy: this.#slots.filter((slot) => slot.task).length,
      queued: this.#queue.length,
      queueLimit: this.#options.queueLimit,
    };
  }

  /** Seconds until a place in the queue is likely to be free (at least 1). */
  get retryAfterSec() {
    const waiting = this.#queue.length + 1;
    return Math.max(1, Math.ceil((this.#averageMs * waiting) / Math.max(1, this.#slots.length) / 1000));
  }

  /** Starts the workers and waits until each has loaded the model. */
  async start() {
    const starting = [];
    for (let i = 0; i < this.#options.size; i++) starting.push(this.#spawn());
    const results = await Promise.allSettled(starting);
    const failed = results.find((result) => result.status === 'rejected');
    if (failed) {
      await this.close();
      throw failed.reason;
    }
  }

  #spawn() {
    const { model, device, punctuation } = this.#options;
    const worker = new Worker(path.join(__dirname, 'engine-worker.js'), {
      workerData: { model, device, punctuation },
    });
    const slot = { worker, task: null, ready: false };
    this.#slots.push(slot);
    return new Promise((resolve, reject) => {
      worker.on('message', (message) => {
        if ('ready' in message) {
          if (message.ready) {
            slot.ready = true;
            resolve();
            this.#dispatch();
          } else {
            reject(new EngineFailure(message.error));
          }
          return;
        }
        const task = slot.task;
        if (!task || task.id !== message.id) return;
        slot.task = null;
        if (message.ok) this.#averageMs = this.#averageMs ? 0.8 * this.#averageMs + 0.2 * message.engineMs : message.engineMs;
        if (!task.cancelled) {
          if (message.ok) task.resolve(message);
          else task.reject(new EngineFailure(message.error));
        }
        this.#dispatch();
      });
      worker.on('error', (error) => {
        if (!slot.ready) reject(error);
        this.#lose(slot, error);
      });
      worker.on('exit', (code) => {
        if (!slot.ready) reject(new Error(`An engine worker exited with code ${code} while starting`));
        this.#lose(slot, new Error(`An engine worker exited with code ${code}`));
      });
    });
  }

  // A worker that died takes only its own job with it; a fresh one replaces it.
  #lose(slot, error) {
    const index = this.#slots.indexOf(slot);
    if (index < 0) return;
    this.#slots.splice(index, 1);
    if (slot.task && !slot.task.cancelled) {
      slot.task.reject(new EngineFailure({ status: 7, statusName: 'RUNTIME_ERROR', messageStack: [], message: error.message }));
    }
    slot.task = null;
    if (slot.ready && !this.#closing) this.#spawn().catch(() => {});
  }

  /**
   * Runs one job ({kind: 'file', path} or {kind: 'pcm', pcm}, plus punctuation
   * and diarize) and resolves with {result, engineMs}. The returned promise has
   * a cancel() that drops the job if it is still waiting and discards its result
   * if it is already running.
   */
  run(job) {
    if (this.#closing) return Promise.reject(new Error('The server is shutting down'));
    const idle = this.#slots.some((slot) => slot.ready && !slot.task);
    if (!idle && this.#queue.length >= this.#options.queueLimit) {
      return Promise.reject(new QueueFullError(this.#queue.length));
    }
    let task;
    const promise = new Promise((resolve, reject) => {
      task = { id: this.#nextId++, job, resolve, reject, cancelled: false };
    });
    promise.cancel = () => {
      task.cancelled = true;
      const queued = this.#queue.indexOf(task);
      if (queued >= 0) this.#queue.splice(queued, 1);
    };
    this.#queue.push(task);
    this.#dispatch();
    return promise;
  }

  #dispatch() {
    for (const slot of this.#slots) {
      if (!slot.ready || slot.task) continue;
      const task = this.#queue.shift();
      if (!task) return;
      slot.task = task;
      const transfer = task.job.pcm ? [task.job.pcm] : [];
      slot.worker.postMessage({ ...task.job, id: task.id }, transfer);
    }
  }

  /** Releases every engine and stops the workers; queued jobs are refused. */
  async close() {
    this.#closing = true;
    for (const task of this.#queue.splice(0)) task.reject(new Error('The server is shutting down'));
    const slots = this.#slots.splice(0);
    await Promise.all(
      slots.map(async (slot) => {
        if (slot.ready && !slot.task) {
          await new Promise((resolve) => {
            const timer = setTimeout(resolve, 5000);
            slot.worker.once('message', () => {
              clearTimeout(timer);
              resolve();
            });
            slot.worker.postMessage({ kind: 'close', id: 0 });
          });
        }
        await slot.worker.terminate();
      }),
    );
  }
}

module.exports = { EnginePool, QueueFullError, EngineFailure };
