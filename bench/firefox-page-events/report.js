// A message the size and shape of the player's report.
const stall = { underrun: 3, frames: 2048, targetFrames: 3000, queuedFrames: 1500.5, worstBeforeFrames: 1024 };

export function report (n)
{
    return { type: "stats", bufferedFrames: n * 1.5, targetFrames: 3000, jitterFrames: 200.25, ratio: 1.0001 + n * 1e-9,
             playedFrames: n * 4800, underruns: 3, underrunFrames: 9000, droppedFrames: 0, skips: 0, lastStall: stall,
             path: "shared", worstStallFrames: 2048, worstStallSecondsAgo: n / 10, rms: 0.3, peak: 0.5,
             probeValue: 0.25, probeContextTime: n / 10, probeWallMs: Date.now() };
}
