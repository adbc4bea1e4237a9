// Must not compile: a transport event's bar is a number, stats have no `latency`, a bit rate is a number.

import { QuilloryBridge } from "quillory-voreziv-bridge";

const bridge = new QuilloryBridge();
bridge.addEventListener ("transport", (e) => { const bar: string = e.detail.bar; console.log (bar); });
bridge.addEventListener ("stats", (e) => console.log (e.detail.latency));
bridge.shareTo (new RTCPeerConnection(), { bitrate: "256k" });
