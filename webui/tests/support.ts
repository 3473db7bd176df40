// Fakes of the two shell clients. Answers are given per command: a value, a function of the
// arguments, or a Deferred the test settles later.

import type { EventClient, InvokeOptions, IpcClient } from '../src/lib/ipc';

export class Deferred<T = unknown> {
  promise: Promise<T>;
  resolve!: (v: T) => void;
  reject!: (e: unknown) => void;
  constructor() {
    this.promise = new Promise<T>((res, rej) => {
      this.resolve = res;
      this.reject = rej;
    });
  }
}

type Answer = unknown | ((args: Record<string, unknown>) => unknown) | Deferred;

export class FakeIpc implements IpcClient {
  calls: { command: string; args: Record<string, unknown>; options?: InvokeOptions }[] = [];
  private answers = new Map<string, Answer[]>();

  /** Answers of one command, used in turn; the last one repeats. */
  on(command: string, ...answers: Answer[]): this {
    this.answers.set(command, answers);
    return this;
  }

  async invoke(command: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<unknown> {
    this.calls.push(options ? { command, args, options } : { command, args });
    const list = this.answers.get(command);
    const answer = list && list.length > 1 ? list.shift() : list?.[0];
    if (answer instanceof Deferred) return answer.promise;
    if (answer instanceof Error) throw (answer as { value?: unknown }).value ?? answer;
    if (typeof answer === 'function') return (answer as (a: Record<string, unknown>) => unknown)(args);
    return answer ?? null;
  }

  named(command: string) {
    return this.calls.filter((c) => c.command === command);
  }
}

export function rejection(value: unknown): Error {
  const e = new Error('rejected') as Error & { value?: unknown };
  e.value = value;
  return e;
}

export class FakeEvents implements EventClient {
  handlers = new Map<string, ((m: { payload: unknown }) => void)[]>();

  async listen(event: string, handler: (m: { payload: unknown }) => void): Promise<() => void> {
    const list = this.handlers.get(event) ?? [];
    list.push(handler);
    this.handlers.set(event, list);
    return () => this.handlers.set(event, (this.handlers.get(event) ?? []).filter((h) => h !== handler));
  }

  emit(event: string, payload: unknown) {
    for (const h of this.handlers.get(event) ?? []) h({ payload });
  }
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
