#!/usr/bin/env node
// Starts the reference service and prints one JSON line: {base_url, admin_url, ca}.
import { startService } from './service.js';

function usage() {
  return `usage: node src/main.js [--seed small|large|none] [--port N] [--admin-port N]
                   [--cert-dir DIR] [--settings JSON] [--fanout event|bump|auto]
                   [--no-echo] [--page-channels-state N] [--page-user-events N]
                   [--updates-dir DIR]`;
}

function parseArgs(argv) {
  const o = { settings: {} };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--seed': o.seed = next(); break;
      case '--port': o.port = Number(next()); break;
      case '--admin-port': o.adminPort = Number(next()); break;
      case '--cert-dir': o.certDir = next(); break;
      case '--settings': Object.assign(o.settings, JSON.parse(next())); break;
      case '--fanout': o.settings.fanout = next(); break;
      case '--no-echo': o.settings.echoToSender = false; break;
      case '--updates-dir': o.updatesDir = next(); break;
      case '--page-channels-state': (o.settings.pages ??= {}).channelsState = Number(next()); break;
      case '--page-user-events': (o.settings.pages ??= {}).userEvents = Number(next()); break;
      case '-h': case '--help': console.log(usage()); process.exit(0); break;
      default: throw new Error(`unknown option ${a}\n${usage()}`);
    }
  }
  return o;
}

// A fault in one request must not take the peer down in the middle of a test run.
process.on('uncaughtException', (e) => process.stderr.write(`service fault: ${e.stack}\n`));

try {
  const svc = await startService(parseArgs(process.argv.slice(2)));
  process.stdout.write(JSON.stringify({ base_url: svc.baseUrl, admin_url: svc.adminUrl, ca: svc.caPath }) + '\n');
  const stop = async () => {
    setTimeout(() => process.exit(0), 2000).unref();
    await svc.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
} catch (e) {
  process.stderr.write(`${e.message}\n`);
  process.exit(2);
}
