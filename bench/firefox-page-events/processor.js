// Silence (a 997 Hz sine at -6 dBFS for the tone kinds), and for the worklet's kinds a message to the page
// every 4800 frames (10 a second at 48 kHz): a bare number, or an object like the player's report.
import { report } from "./report.js";

registerProcessor ("bench", class extends AudioWorkletProcessor
{
    constructor (options)
    {
        super();
        this.kind = options.processorOptions.kind;
        this.frames = 0;
        this.n = 0;
        this.phase = 0;
    }

    process (inputs, outputs)
    {
        this.frames += 128;

        if (this.kind.startsWith ("tone"))
        {
            const [left, right] = outputs[0];

            for (let i = 0; i < left.length; ++i)
            {
                left[i] = right[i] = 0.5 * Math.sin (this.phase);
                this.phase = (this.phase + 2 * Math.PI * 997 / sampleRate) % (2 * Math.PI);
            }
        }

        if (this.kind.startsWith ("worklet-") && this.frames >= 4800)
        {
            this.frames = 0;
            this.port.postMessage (this.kind === "worklet-number" ? 0 : report (++this.n));
        }

        return true;
    }
});
