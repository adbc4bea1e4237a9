// The DAW's position between two transport messages: a message says where the play head stood at the
// first frame of its block, and while playing the position moves on at the message's tempo.

const epsilon = 1e-9;

/**
 * Where the play head stands `seconds` after (or, below 0, before) the block that `message` reports:
 * { playing, bpm, num, den, ppq, bar, beat }. While stopped it stands still.
 */
export function positionAfter (message, seconds)
{
    const bpm = Number (message.bpm);
    const num = Math.max (1, Math.floor (Number (message.num)) || 4);
    const den = Math.max (1, Math.floor (Number (message.den)) || 4);
    const playing = message.playing === true && bpm > 0;
    const ppq = Number (message.ppq) + (playing ? seconds * bpm / 60 : 0);
    const beatLength = 4 / den;
    const barLength = num * beatLength;
    const bar = Math.floor (Number (message.bar)) || 1;
    const beat = Math.floor (Number (message.beat)) || 1;

    // Where the message's bar starts. The bridge counts bars from the start of the song at this time
    // signature, so bar N starts N - 1 bars in; where that does not match the message's beat (a host whose
    // signature changed earlier), the bar started (beat - 1) beats before the beat the message is in.
    let barStart = (bar - 1) * barLength;
    const inBar = Number (message.ppq) - barStart;

    if (! (inBar >= (beat - 1) * beatLength - epsilon && inBar < beat * beatLength + epsilon))
        barStart = Number (message.ppq) - (beat - 1) * beatLength - positiveModulo (Number (message.ppq), beatLength);

    const bars = Math.floor ((ppq - barStart) / barLength + epsilon);
    const intoBar = Math.max (0, ppq - barStart - bars * barLength);
    return { playing, bpm, num, den, ppq,
             bar: bar + bars,
             beat: Math.min (num, Math.floor (intoBar / beatLength + epsilon) + 1) };
}

function positiveModulo (value, divisor)
{
    const r = value % divisor;
    return r < 0 ? r + divisor : r;
}

/**
 * The last `size` transport messages, each under a key that rises (the frame it names, or when it was
 * heard), kept as numbers: what positionAfter reads of them. A message then lives on only where the app
 * keeps it, and nothing here is left for Firefox's collector to carry into its older generation.
 */
export class RecentPositions
{
    constructor (size = 64)
    {
        this.size = size;
        this.values = new Float64Array (size * fields);
        this.count = 0;
        this.next = 0;
    }

    clear ()
    {
        this.count = 0;
        this.next = 0;
    }

    add (key, message)
    {
        const v = this.values;
        const o = this.next * fields;
        v[o] = key;
        v[o + 1] = Number.isSafeInteger (message.frame) ? message.frame : NaN;
        v[o + 2] = message.playing === true ? 1 : 0;
        v[o + 3] = Number (message.bpm);
        v[o + 4] = Number (message.ppq);
        v[o + 5] = Number (message.bar);
        v[o + 6] = Number (message.beat);
        v[o + 7] = Number (message.num);
        v[o + 8] = Number (message.den);
        this.next = (this.next + 1) % this.size;
        this.count = Math.min (this.count + 1, this.size);
    }

    /**
     * The newest entry whose key is at most `value`, as { key, message } (the message's fields that
     * positionAfter reads, and its frame, or null where it named none); null where there is none.
     */
    latestAtOrBefore (value)
    {
        const v = this.values;

        for (let i = 1; i <= this.count; ++i)
        {
            const o = ((this.next - i + this.size) % this.size) * fields;

            if (v[o] <= value)
                return this.#entryAt (o);
        }

        return null;
    }

    /** Every entry kept, oldest first, each as latestAtOrBefore gives it. */
    entries ()
    {
        const list = [];

        for (let i = this.count; i >= 1; --i)
            list.push (this.#entryAt (((this.next - i + this.size) % this.size) * fields));

        return list;
    }

    #entryAt (o)
    {
        const v = this.values;
        return { key: v[o], message: { frame: Number.isNaN (v[o + 1]) ? null : v[o + 1], playing: v[o + 2] === 1,
                                        bpm: v[o + 3], ppq: v[o + 4], bar: v[o + 5], beat: v[o + 6],
                                        num: v[o + 7], den: v[o + 8] } };
    }
}

const fields = 9;   // key, frame, playing, bpm, ppq, bar, beat, num, den
