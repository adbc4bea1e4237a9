// Silence, and for the worklet's kinds a message to the page every 4800 frames (10 a second at 48 kHz):
// a bare number, or an object like the player's report (written out: a worklet's file stands alone).
registerProcessor ("bench", class extends AudioWorkletProcessor
{
    constructor (options)
    {
        super();
        this.kind = options.processorOptions.kind;
        this.frames = 0;
        this.n = 0;
        this.stall = { underrun: 3, frames: 2048, targetFrames: 3000, queuedFrames: 1500.5, worstBeforeFrames: 1024 };
    }

    process ()
    {
        this.frames += 128;

        if (this.kind.startsWith ("worklet-") && this.frames >= 4800)
        {
            this.frames = 0;
            const n = ++this.n;
            this.port.postMessage (this.kind === "worklet-number" ? 0
                : { type: "stats", bufferedFrames: n * 1.5, targetFrames: 3000, jitterFrames: 200.25, ratio: 1.0001,
                    playedFrames: n * 4800, underruns: 3, underrunFrames: 9000, droppedFrames: 0, skips: 0,
                    lastStall: this.stall, path: "shared", worstStallFrames: 2048, worstStallSecondsAgo: n / 10,
                    rms: 0.3, peak: 0.5, probeValue: 0.25, probeContextTime: currentTime, probeWallMs: 0 });
        }

        return true;
    }
});
