// Preloaded into Debian's simple-whip-server (node --require) by sfu.mjs: the server calls
// listen (port, callback), which listens on every address; here a listen without an address takes
// 127.0.0.1, and the port it got is printed as "QV-LISTENING PORT" (its config asks for port 0).
"use strict";
const net = require ("node:net");
const listen = net.Server.prototype.listen;

net.Server.prototype.listen = function (...args)
{
    if (typeof args[0] === "number" || (typeof args[0] === "string" && /^\d+$/.test (args[0])))
    {
        const port = Number (args[0]);
        const callback = args.find ((a) => typeof a === "function");
        this.once ("listening", () => process.stdout.write (`QV-LISTENING ${this.address().port}\n`));
        return callback ? listen.call (this, port, "127.0.0.1", callback) : listen.call (this, port, "127.0.0.1");
    }

    return listen.apply (this, args);
};
