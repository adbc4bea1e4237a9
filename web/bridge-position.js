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
