// The DAW's position between two transport messages, as the client works it out.

import { test } from "node:test";
import assert from "node:assert/strict";
import { positionAfter } from "../../web/bridge-position.js";

const message = (fields) => ({ type: "transport", playing: true, bpm: 120, num: 4, den: 4, ...fields });

test ("moves on at the message's tempo while playing, across beats and bars, and back", () =>
{
    const cases = [
        // message                                                   seconds  ppq    bar  beat
        [message ({ ppq: 16.5, bar: 5, beat: 1 }),                    0,       16.5,  5,   1],
        [message ({ ppq: 16.5, bar: 5, beat: 1 }),                    0.25,    17.0,  5,   2],
        [message ({ ppq: 16.5, bar: 5, beat: 1 }),                    1.75,    20.0,  6,   1],
        [message ({ ppq: 16.5, bar: 5, beat: 1 }),                    -0.5,    15.5,  4,   4],
        [message ({ ppq: 16.5, bar: 5, beat: 1, playing: false }),    3,       16.5,  5,   1],
        // 6/8 at 90 bpm: a beat is an eighth (half a quarter), a bar three quarters.
        [message ({ ppq: 3.2, bar: 2, beat: 1, num: 6, den: 8, bpm: 90 }), 0.1, 3.35, 2, 1],
        [message ({ ppq: 3.2, bar: 2, beat: 1, num: 6, den: 8, bpm: 90 }), 0.3, 3.65, 2, 2],
        [message ({ ppq: 3.2, bar: 2, beat: 6, num: 6, den: 8, bpm: 90 }), 0, 3.2, 2, 6],
        // A host whose bars don't start at multiples of this signature (it changed earlier): bar 2 starts
        // at ppq 10 here, and the bars go on from there.
        [message ({ ppq: 10, bar: 2, beat: 1 }),                      0.5,     11,    2,   2],
        [message ({ ppq: 10, bar: 2, beat: 1 }),                      2,       14,    3,   1],
    ];

    for (const [m, seconds, ppq, bar, beat] of cases)
    {
        const p = positionAfter (m, seconds);
        const what = `${JSON.stringify (m)} + ${seconds} s`;
        assert.ok (Math.abs (p.ppq - ppq) < 1e-9, `${what}: ppq ${p.ppq}, not ${ppq}`);
        assert.deepEqual ([p.bar, p.beat], [bar, beat], what);
    }
});
