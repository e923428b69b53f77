// Typed event store with snapshots, used by the accounting service.
import { createHash } from "crypto";
import type { Readable } from "stream";
import * as path from "path";

export type AccountId = string;

export enum EventKind {
  Opened = "opened",
  Deposited = "deposited",
  Withdrawn = "withdrawn",
  Closed = "closed",
}

export interface AccountEvent {
  readonly kind: EventKind;
  account: AccountId;
  amount?: number;
  at: Date;
}

interface Snapshot<T> {
  version: number;
  state: T;
}

type Balance = { open: boolean; cents: number };

/** Keeps events in order and folds them into balances. */
export class EventStore<E extends AccountEvent = AccountEvent> {
  private readonly events: E[] = [];
  private snapshots = new Map<AccountId, Snapshot<Balance>>();
  public static readonly maxEvents: number = 10_000;

  constructor(private readonly name: string) {}

  append(event: E): number {
    if (this.events.length >= EventStore.maxEvents) {
      throw new RangeError(`store ${this.name} is full`);
    }
    this.events.push(event);
    return this.events.length;
  }

  balance(account: AccountId): Balance {
    const snapshot = this.snapshots.get(account);
    let state: Balance = snapshot?.state ?? { open: false, cents: 0 };
    const start = snapshot ? snapshot.version : 0;
    for (let i = start; i < this.events.length; i++) {
      const event = this.events[i];
      if (event.account !== account) {
        continue;
      }
      state = apply(state, event);
    }
    this.snapshots.set(account, { version: this.events.length, state });
    return state;
  }

  digest(): string {
    const hash = createHash("sha256");
    for (const event of this.events) {
      hash.update(`${event.kind}:${event.account}:${event.amount ?? 0}`);
    }
    return hash.digest("hex");
  }
}

function apply(state: Balance, event: AccountEvent): Balance {
  const amount = Math.round((event.amount ?? 0) * 100);
  switch (event.kind) {
    case EventKind.Opened:
      return { open: true, cents: 0 };
    case EventKind.Deposited:
      return { ...state, cents: state.cents + amount };
    case EventKind.Withdrawn:
      if (!state.open || state.cents < amount) {
        return state;
      }
      return { ...state, cents: state.cents - amount };
    default:
      return { ...state, open: false };
  }
}

export async function readEvents(stream: Readable): Promise<AccountEvent[]> {
  const result: AccountEvent[] = [];
  let buffered = "";
  for await (const chunk of stream) {
    buffered += chunk as string;
    let newline = buffered.indexOf("\n");
    while (newline >= 0) {
      const line = buffered.slice(0, newline);
      buffered = buffered.slice(newline + 1);
      if (line.length > 0) {
        const raw = JSON.parse(line) as { kind: EventKind; account: string; amount?: number };
        result.push({ ...raw, at: new Date() });
      }
      newline = buffered.indexOf("\n");
    }
  }
  return result;
}

export const storeFile = (dir: string): string => path.join(dir, "events.jsonl");
