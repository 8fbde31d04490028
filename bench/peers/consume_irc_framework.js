'use strict';
// Throughput consumer built on the npm package irc-framework (4.14), public
// API only. Connects to serve_lines on 127.0.0.1, lets the library read, parse
// and dispatch every line, and prints "RESULT {json}" once the sender has
// closed.
//
// Usage: node consume_irc_framework.js --port N [--shape star|privmsg]
//                                      [--tls --ca PEM] [--timeout S]
//   star     one raw-events middleware: sees every parsed line with its
//            command; counts the lines, and the PRIVMSGs by the command.
//   privmsg  one listener on the library's 'privmsg' event.
// The CA is trusted through NODE_EXTRA_CA_CERTS (set by the harness); --ca
// is accepted for symmetry with the other consumers.
const path = require('path');
const IRC = require(path.join(__dirname, '..', 'node_modules', 'irc-framework'));

function parseArgs(argv) {
    const out = { shape: 'star', nick: 'bench', name: 'localhost', timeout: 300, tls: false };
    for (let i = 0; i < argv.length; i++) {
        const key = argv[i].replace(/^--/, '');
        if (key === 'tls') out.tls = true;
        else out[key] = argv[++i];
    }
    return out;
}

const args = parseArgs(process.argv.slice(2));
let lines = 0;
let privmsgs = 0;
const t0 = process.hrtime.bigint();
const timer = setTimeout(() => {
    process.stdout.write('RESULT {"ok": false, "error": "timed out"}\n');
    process.exit(3);
}, Number(args.timeout) * 1000);

const client = new IRC.Client();
if (args.shape === 'star') {
    client.use((cl, rawEvents) => {
        rawEvents.use((command, message, rawLine, c, next) => {
            lines++;
            if (command === 'PRIVMSG') privmsgs++;
            next();
        });
    });
} else {
    client.on('privmsg', () => { privmsgs++; });
}
client.on('close', () => {
    clearTimeout(timer);
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    const result = { ok: true, lines: args.shape === 'star' ? lines : null, privmsg: privmsgs, seconds };
    process.stdout.write(`RESULT ${JSON.stringify(result)}\n`, () => process.exit(0));
});
client.connect({
    host: '127.0.0.1', port: Number(args.port), nick: args.nick, username: args.nick, gecos: args.nick,
    tls: args.tls, rejectUnauthorized: true, servername: args.name,
    auto_reconnect: false,
});
