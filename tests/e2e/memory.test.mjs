// Ten minutes of Firefox playing through shared memory (the page cross-origin isolated): its page process
// no longer saws as the player worklet's garbage piles up and goes, and its lows rise no faster than the
// bound. The soak (soak.mjs) does the playing and the reading; this runs it for ten minutes with its
// verdict on memory alone (its other figures are printed). The message path's figures, for comparison,
// come from an hour's soak (README.md, "Hours without a dropout"): `scripts/soak.sh --path messages`.
// Firefox only: Chromium's heap stays flat in either path (its soak reads it after a collection).

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { hostAvailable, portsSkip, browserName } from "./lib.mjs";

const here = path.dirname (fileURLToPath (import.meta.url));
const minutes = 10;
// The bounds for minutes 3-10, from soaks on this two-core machine (README.md): through shared memory the
// process kept within 11-14 MB and its lows rose 1.3-1.8 MB a minute (the reference page, drawn on every
// animation frame then); in messages it sawed by about 120 MB, and its lows (a saw's) rose 3.8 MB a minute.
// With the player's reports and the worker's counts through shared memory too: 8.2 MB and 1.09 MB a minute
// in the test command's run (2027-01-04); with the page drawn on the player's reports instead of every
// frame, so that Firefox collects it once after five idle minutes: 5.8 MB and 0.69 MB a minute.
const rangeMb = 40;
const slopeMb = 2.5;

const skip = browserName !== "firefox" ? "Firefox's worklet garbage: Firefox only"
           : hostAvailable() ? await portsSkip() : "host program or plug-in bundle not built";

describe (`${browserName}: memory over ${minutes} minutes through shared memory`, { skip }, () =>
{
    it ("holds the page process without a saw, its lows rising slowly", { timeout: (minutes + 5) * 60000 }, async () =>
    {
        const child = spawn (process.execPath, [path.join (here, "soak.mjs"), "--browser", "firefox", "--minutes", String (minutes),
                                                "--path", "shared", "--memory-only", "--range-mb", String (rangeMb),
                                                "--slope-mb", String (slopeMb)], { stdio: ["ignore", "pipe", "pipe"] });
        let output = "";
        child.stdout.on ("data", (d) => { output += d; process.stdout.write (d); });
        child.stderr.on ("data", (d) => { output += d; process.stderr.write (d); });
        const code = await new Promise ((resolve) => child.on ("close", resolve));
        assert.match (output, /the stream through shared memory/);
        assert.equal (code, 0, "the soak's verdict on memory (above)");
    });
});
