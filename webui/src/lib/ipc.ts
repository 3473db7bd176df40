// The only code that knows how the page reaches the desktop shell. The shell installs a script
// message handler "talvenor" that replies to {cmd, payload} (with `discard: true`, null in place
// of an answer the page does not read); a rejection carries the JSON text of the rejected value
// as the Error's message. Shell events arrive through the injected script as a window event
// "talvenor:event" whose detail is {event, payload}.
//
// Everything above this file sees only IpcClient and EventClient, so tests swap in fakes.

/** `discard`: the caller does not read the answer, so the shell answers null on success instead of
 *  sending it whole (a failure still comes back). */
export interface InvokeOptions {
  discard?: boolean;
}

export interface IpcClient {
  invoke(command: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
}

export interface EventClient {
  listen(event: string, handler: (message: { payload: unknown }) => void): Promise<() => void>;
}

export const NOT_IN_SHELL = 'morquel Talvenor must run inside the app.';
export const SHELL_EVENT = 'talvenor:event';

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

function handler(): MessageHandler | null {
  const w = globalThis as unknown as {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  };
  return w.webkit?.messageHandlers?.talvenor ?? null;
}

export function insideShell(): boolean {
  return handler() !== null;
}

/** Turns the shell's rejection back into the value the native side rejected with. */
export function rejectionValue(error: unknown): unknown {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : null;
  if (text === null) return error;
  try {
    return JSON.parse(text);
  } catch {
    return { code: 'INTERNAL', message: text };
  }
}

export class ShellIpcClient implements IpcClient {
  async invoke(command: string, args: Record<string, unknown> = {}, options: InvokeOptions = {}): Promise<unknown> {
    const h = handler();
    if (!h) throw new Error(NOT_IN_SHELL);
    try {
      return await h.postMessage(options.discard ? { cmd: command, payload: args, discard: true } : { cmd: command, payload: args });
    } catch (error) {
      throw rejectionValue(error);
    }
  }
}

export class ShellEventClient implements EventClient {
  async listen(event: string, fn: (message: { payload: unknown }) => void): Promise<() => void> {
    const receive = (e: Event) => {
      const detail = (e as CustomEvent).detail as { event?: unknown; payload?: unknown } | null;
      if (detail && detail.event === event) fn({ payload: detail.payload });
    };
    window.addEventListener(SHELL_EVENT, receive);
    return () => window.removeEventListener(SHELL_EVENT, receive);
  }
}
