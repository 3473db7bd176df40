// Times sent to the core. Send times, reminders and status ends go in whole seconds; ranges,
// meeting times and file expiry keep milliseconds.

export function isoSeconds(ms: number): string {
  return new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

export function isoMillis(ms: number): string {
  return new Date(ms).toISOString();
}
