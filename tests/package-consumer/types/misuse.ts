// Must not compile: a transport event's bar is a number, and stats have no `latency`.

import { QuilloryBridge } from "quillory-voreziv-bridge";

const bridge = new QuilloryBridge();
bridge.addEventListener ("transport", (e) => { const bar: string = e.detail.bar; console.log (bar); });
bridge.addEventListener ("stats", (e) => console.log (e.detail.latency));
