// 50 messages a second to the page: a bare number, or an object like the player's report.
import { report } from "./report.js";

const kind = new URL (location.href).searchParams.get ("kind");
let n = 0;
setInterval (() => self.postMessage (kind === "worker-number" ? 0 : report (++n)), 20);
