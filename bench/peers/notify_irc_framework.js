'use strict';
// The notification done with the npm package irc-framework (4.14), public API only.
//
// Usage: node notify_irc_framework.js HOST:PORT CHANNEL NICK MESSAGE
// The test CA comes from NODE_EXTRA_CA_CERTS; the certificate is verified.
// TLS, register, wait for the welcome, join, wait for the end of names, post,
// quit, wait for the server to close, exit 0 (1 on failure or after 30 s).
const path = require('path');
const IRC = require(path.join(__dirname, '..', 'node_modules', 'irc-framework'));

const [server, channel, nick, message] = process.argv.slice(2);
const sep = server.lastIndexOf(':');
const host = server.slice(0, sep);
const port = Number(server.slice(sep + 1));

let posted = false;
const fail = (why) => {
    process.stderr.write(`notify_irc_framework: ${why}\n`);
    process.exit(1);
};
const timer = setTimeout(() => fail('timed out'), 30000);

const client = new IRC.Client();
client.on('registered', () => client.join(channel));
client.on('userlist', (event) => {  // emitted at the end of names (366)
    if (posted || event.channel.toLowerCase() !== channel.toLowerCase()) return;
    posted = true;
    client.say(channel, message);
    client.quit();
});
client.on('close', () => {
    clearTimeout(timer);
    if (!posted) fail('server closed before the end of names');
    process.exit(0);
});
client.connect({
    host, port, nick, username: nick, gecos: nick,
    tls: true, rejectUnauthorized: true,
    auto_reconnect: false,
});
