// The DAW's position between two transport messages, as the client works it out.

import { test } from "node:test";
import assert from "node:assert/strict";
import { RecentPositions, positionAfter } from "../../web/bridge-position.js";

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

test ("the recent messages, kept as numbers, place a position as the messages themselves do", () =>
{
    const recent = new RecentPositions (4);
    assert.equal (recent.latestAtOrBefore (1e9), null);
    const messages = [
        message ({ ppq: 1, bar: 1, beat: 2, frame: 1000 }),
        message ({ ppq: 2, bar: 1, beat: 3, frame: 2000, playing: false }),
        message ({ ppq: "3", bar: "1", beat: 4, frame: 3000, num: "x", den: undefined, bpm: "120" }),   // as sent by nobody, read alike
        message ({ ppq: 4.5, bar: 2, beat: 1, frame: 4000, num: 6, den: 8, bpm: 90 }),
        message ({ ppq: 5, bar: 2, beat: 2 }),   // names no frame
    ];
    messages.forEach ((m, i) => recent.add (1000 * (i + 1), m));

    // The oldest went (four kept); each key finds the newest message at or before it.
    for (const [key, index] of [[999, null], [1999, null], [2000, 1], [3500, 2], [4000, 3], [9999, 4]])
    {
        const found = recent.latestAtOrBefore (key);
        assert.equal (found?.key ?? null, index === null ? null : 1000 * (index + 1), `key ${key}`);

        if (index !== null)
        {
            assert.deepEqual (positionAfter (found.message, 0.3), positionAfter (messages[index], 0.3), `key ${key}`);
            assert.equal (found.message.frame, messages[index].frame ?? null);
        }
    }

    // All four, oldest first, as the lookup gives them.
    assert.deepEqual (recent.entries(), [2000, 3000, 4000, 5000].map ((key) => recent.latestAtOrBefore (key)));

    recent.clear();
    assert.equal (recent.latestAtOrBefore (1e9), null);
    assert.deepEqual (recent.entries(), []);
});

