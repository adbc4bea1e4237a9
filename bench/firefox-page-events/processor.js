// Silence, and for the worklet's kinds a message to the page every 4800 frames (10 a second at 48 kHz):
// a bare number, or an object like the player's report.
import { report } from "./report.js";

registerProcessor ("bench", class extends AudioWorkletProcessor
{
    constructor (options)
    {
        super();
        this.kind = options.processorOptions.kind;
        this.frames = 0;
        this.n = 0;
    }

    process ()
    {
        this.frames += 128;

        if (this.kind.startsWith ("worklet-") && this.frames >= 4800)
        {
            this.frames = 0;
            this.port.postMessage (this.kind === "worklet-number" ? 0 : report (++this.n));
        }

        return true;
    }
});
