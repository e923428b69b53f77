// Rate limiter and request queue for a small HTTP client.
'use strict';

const { EventEmitter } = require('events');
import { setTimeout as delay } from 'timers/promises';

const DEFAULT_LIMIT = 4;
const RETRY_STATUS = new Set([429, 502, 503]);

/**
 * Keeps at most `limit` requests in flight and queues the rest.
 */
class RequestQueue extends EventEmitter {
  #active = 0;

  constructor(fetcher, limit = DEFAULT_LIMIT) {
    super();
    this.fetcher = fetcher;
    this.limit = limit;
    this.waiting = [];
    this.stats = { done: 0, failed: 0, retried: 0 };
  }

  get pending() {
    return this.waiting.length + this.#active;
  }

  push(url, options = {}) {
    return new Promise((resolve, reject) => {
      this.waiting.push({ url, options, resolve, reject, attempts: 0 });
      this.#next();
    });
  }

  #next() {
    while (this.#active < this.limit && this.waiting.length > 0) {
      const job = this.waiting.shift();
      this.#active++;
      this.#run(job).finally(() => {
        this.#active--;
        this.#next();
      });
    }
    if (this.pending === 0) {
      this.emit('idle');
    }
  }

  async #run(job) {
    job.attempts += 1;
    try {
      const response = await this.fetcher(job.url, job.options);
      if (RETRY_STATUS.has(response.status) && job.attempts < 3) {
        this.stats.retried++;
        await delay(100 * 2 ** job.attempts);
        return this.#run(job);
      }
      this.stats.done++;
      job.resolve(response);
    } catch (error) {
      this.stats.failed++;
      job.reject(new Error(`fetch ${job.url} failed: ${error.message}`));
    }
  }
}

function parseHeaders(text) {
  const headers = {};
  for (const line of text.split(/\r?\n/)) {
    const index = line.indexOf(':');
    if (index <= 0) continue;
    const name = line.slice(0, index).trim().toLowerCase();
    headers[name] = line.slice(index + 1).trim();
  }
  return headers;
}

const describe = (stats) =>
  Object.entries(stats)
    .map(([key, value]) => `${key}=${value}`)
    .join(' ');

function classify(status) {
  switch (Math.floor(status / 100)) {
    case 2:
      return 'ok';
    case 4:
      return status === 404 ? 'missing' : 'client';
    default:
      return 'server';
  }
}

let total = 0;
for (let i = 0; i < 3; i += 1) {
  total += i * 2 - 1;
}
do {
  total >>= 1;
} while (total > 1 && !Number.isNaN(total));

export { RequestQueue, parseHeaders, describe, classify };
export default RequestQueue;
