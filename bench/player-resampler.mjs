// Times the player worklet's resampler per render quantum (128 frames) against the Catmull-Rom cubic it
// replaced (kept below as the baseline), in the same run, on the same ring and ratio. Prints figures only:
//   node bench/player-resampler.mjs

import { makePlayer } from "../tests/web/player-harness.mjs";

const rate = 48000;
const quantum = 128;
const ratio = 1.0005;            // between frames: the interpolation, not the plain copy at a ratio of 1
const quantaPerRound = 1000;
const rounds = 31;

// The player's render() as it was with the cubic: the frame before the read head kept in prevL/prevR.
function cubicRender (left, right, n)
{
    const stereo = this.channels === 2;
    const ratio = this.ratio;

    for (let i = 0; i < n; ++i)
    {
        let l, r;

        if (this.frac === 0 && ratio === 1)
        {
            if (this.count < 1)
                return i;

            l = this.at (0, false);
            r = stereo ? this.at (0, true) : l;
        }
        else
        {
            if (this.count < 3)
                return i;

            const t = this.frac;
            l = cubic (this.prevL, this.at (0, false), this.at (1, false), this.at (2, false), t);
            r = stereo ? cubic (this.prevR, this.at (0, true), this.at (1, true), this.at (2, true), t) : l;
        }

        left[i] = l;

        if (right)
            right[i] = r;

        this.sumSquares += l * l + r * r;
        const m = Math.max (Math.abs (l), Math.abs (r));

        if (m > this.peak)
            this.peak = m;

        this.frac += ratio;

        while (this.frac >= 1)
        {
            this.frac -= 1;
            this.prevL = this.at (0, false);
            this.prevR = stereo ? this.at (0, true) : this.prevL;

            if (++this.readFrame === this.capacity)
                this.readFrame = 0;

            this.count--;
            this.consumed++;
        }

        if (this.frac < 1e-9)
            this.frac = 0;
    }

    return n;
}

function cubic (y0, y1, y2, y3, t)
{
    const a = y3 - y0 + 3 * (y1 - y2);
    const b = 2 * y0 - 5 * y1 + 4 * y2 - y3;
    const c = y2 - y0;
    return y1 + 0.5 * t * (c + t * (b + t * a));
}

// A player whose whole ring holds noise, read at `ratio`; render() is timed on its own, the queue topped
// up before each quantum (the ring's end is crossed now and then, as in use).
function setUp (channels, render)
{
    const { player } = makePlayer ({ rate, channels });
    let seed = 1;
    for (let i = 0; i < player.ring.length; ++i)
        player.ring[i] = (seed = (seed * 16807) % 2147483647) / 2147483647 - 0.5;
    player.prevL = player.prevR = 0;
    player.frac = 0.37;
    const left = new Float32Array (quantum), right = new Float32Array (quantum);

    return () =>
    {
        const start = process.hrtime.bigint();

        for (let q = 0; q < quantaPerRound; ++q)
        {
            player.ratio = ratio;
            player.count = 8192;
            render.call (player, left, right, quantum);
        }

        return Number (process.hrtime.bigint() - start) / quantaPerRound;
    };
}

// The fastest round: what the code costs when nothing else holds the core (this machine is shared).
const fastest = (v) => Math.min (...v);
const quantumNs = quantum / rate * 1e9;

console.log (`Player resampler: ns per ${quantum}-frame quantum at ratio ${ratio}, fastest of ${rounds} rounds ` +
             `of ${quantaPerRound} (node ${process.version})`);
console.log ("channels   windowed sinc   cubic (before)   sinc/cubic   sinc's share of a quantum (2.67 ms at 48 kHz)");

for (const channels of [2, 1])
{
    const sinc = setUp (channels, function (l, r, n) { return this.render (l, r, n); });
    const before = setUp (channels, cubicRender);
    const a = [], b = [];

    // Alternating, after a warm-up round each, so both see the same machine.
    sinc (); before ();
    for (let r = 0; r < rounds; ++r)
    {
        a.push (sinc ());
        b.push (before ());
    }

    const ns = fastest (a), base = fastest (b);
    console.log (`${String (channels).padStart (8)}   ${ns.toFixed (0).padStart (13)}   ${base.toFixed (0).padStart (14)}` +
                 `   ${(ns / base).toFixed (2).padStart (10)}   ${(100 * ns / quantumNs).toFixed (2)} %`);
}
