// Shared memory on a page that is cross-origin isolated. The ring through which the link worker hands the
// stream to the player worklet: a SharedArrayBuffer that both map, so no message (and no garbage) per
// block; and, further down, the player's reports and the worker's counts for the page.
//
// One writer (the link worker) and one reader (the player, on the audio thread); neither ever waits.
// The buffer starts with two Int32 positions, the writer's and the reader's, in slots of 4 bytes from
// the start of the data; the data is a sequence of records, each 4 Int32 words long
//     [ kind, a, b, c ]
// followed, for audio, by its samples as Float32, and rounded up to a multiple of 4 slots. A record
// never runs past the end: where one would, a `wrap` word sends the reader back to the start. One
// record's worth of slots (4) is always left free, so equal positions mean an empty ring. Each side
// stores its own position with Atomics.store after the record's slots are written or read, and loads
// the other's with Atomics.load: the writer's store publishes the record.
//
//   audio   a: samples (interleaved), b: 1 for a backlog (audio that waited for the player)
//   reset   a new link: the player forgets what it queued
//   mark    a: the mark's id, b and c: its stream frame, b * 2^30 + c (the player reports when it is heard)
//   gap     a: samples of the stream that never reached the ring, b: 1 where they were a backlog the
//           player would not have played anyway; otherwise the ring was full (the player stopped taking
//           audio for longer than the ring holds) and what it still queues is older than the gap
//   wrap    the rest of the ring up to its end is unused
//
// The player's side is in bridge-player-worklet.js (a worklet's file stands alone); keep the two alike.

export const ringKinds = Object.freeze ({ audio: 1, reset: 2, mark: 3, gap: 4, wrap: 5 });
export const ringHeaderBytes = 8;
const recordSlots = 4;
const markSplit = 2 ** 30;

// A record's slots: its 4 words and its samples, rounded up to whole records.
function recordLength (samples)
{
    return Math.ceil ((recordSlots + samples) / recordSlots) * recordSlots;
}

/** A ring for a stream at `rate`: two seconds of stereo, whatever the stream's channels. */
export function makeRing (rate)
{
    const slots = Math.ceil (rate * 2 * 2 / recordSlots) * recordSlots;
    return new SharedArrayBuffer (ringHeaderBytes + slots * 4);
}

/** Whether this page can hand a SharedArrayBuffer to its worker and worklet. */
export function sharedMemoryUsable ()
{
    return globalThis.crossOriginIsolated === true && typeof SharedArrayBuffer === "function"
        && typeof Atomics === "object";
}

export class RingWriter
{
    constructor (buffer)
    {
        const slots = (buffer.byteLength - ringHeaderBytes) / 4;
        this.positions = new Int32Array (buffer, 0, 2);
        this.floats = new Float32Array (buffer, ringHeaderBytes, slots);
        this.ints = new Int32Array (buffer, ringHeaderBytes, slots);
        this.slots = slots;
        this.write = Atomics.load (this.positions, 0);
        this.resetDue = false;   // a reset that found the ring full: it goes in before anything else
        this.gap = 0;            // samples that found it full since
        this.gapBacklog = true;  // ...all of them a backlog
    }

    /** Audio for the player; false where the ring was full (the samples count as a gap). */
    audio (samples, backlog = false)
    {
        if (this.#behind (samples.length) && this.#put (ringKinds.audio, samples.length, backlog ? 1 : 0, 0, samples))
            return true;

        this.#lost (samples.length, backlog);
        return false;
    }

    /** Samples of the stream that the player is not given: a backlog longer than it would play. */
    skipped (samples)
    {
        if (samples > 0 && ! (this.#behind (0) && this.#put (ringKinds.gap, samples, 1, 0, null)))
            this.#lost (samples, true);
    }

    /** A new link. Never lost: where the ring is full it goes in first once there is room. */
    reset ()
    {
        this.gap = 0;
        this.gapBacklog = true;
        this.resetDue = ! this.#put (ringKinds.reset, 0, 0, 0, null);
    }

    /** A mark at stream frame `at`; false where the ring is full (the mark is lost). */
    mark (id, at)
    {
        const frame = Math.max (0, Math.floor (at));
        return this.#behind (0) && this.#put (ringKinds.mark, id | 0, Math.floor (frame / markSplit), frame % markSplit, null);
    }

    /** The longest audio record, in samples, that an empty ring takes. */
    get largest ()
    {
        return this.slots - 2 * recordSlots;
    }

    #lost (samples, backlog)
    {
        this.gap += samples;
        this.gapBacklog = this.gapBacklog && backlog;
    }

    // What found the ring full goes in before anything new; false while there is still no room for it. A
    // gap goes in only with the record after it (`samples` long): one gap for one time the ring was full.
    #behind (samples)
    {
        if (this.resetDue)
        {
            if (! this.#put (ringKinds.reset, 0, 0, 0, null))
                return false;

            this.resetDue = false;
        }

        if (this.gap > 0)
        {
            const after = (this.write + recordSlots) % this.slots;

            if (recordSlots + this.#needed (after, samples) > this.#free())
                return false;

            if (! this.#put (ringKinds.gap, this.gap, this.gapBacklog ? 1 : 0, 0, null))
                return false;

            this.gap = 0;
            this.gapBacklog = true;
        }

        return true;
    }

    // Slots that a record with `samples` takes when written at `write` (with what a wrap leaves unused).
    #needed (write, samples)
    {
        const length = recordLength (samples);
        const tail = this.slots - write;
        return length <= tail ? length : tail + length;
    }

    #free ()
    {
        const read = Atomics.load (this.positions, 1);
        const used = this.write >= read ? this.write - read : this.write + this.slots - read;
        return this.slots - used - recordSlots;
    }

    #put (kind, a, b, c, samples)
    {
        const n = samples ? samples.length : 0;
        const length = recordLength (n);
        let write = this.write;
        const tail = this.slots - write;

        if (this.#needed (write, n) > this.#free())
            return false;

        if (length > tail)
        {
            this.ints[write] = ringKinds.wrap;
            write = 0;
        }

        const ints = this.ints;
        ints[write] = kind;
        ints[write + 1] = a;
        ints[write + 2] = b;
        ints[write + 3] = c;

        if (n > 0)
            this.floats.set (samples, write + recordSlots);

        write += length;

        if (write === this.slots)
            write = 0;

        this.write = write;
        Atomics.store (this.positions, 0, write);
        return true;
    }
}

//==================================================================================================
// The player's reports in shared memory, on the same pages: its figures about ten times a second and
// each heard mark, which it would otherwise post as messages, each one an object on the page's thread
// for the garbage collector. It posts a bare 0 after writing; the page then reads them here. The layout
// (the player writes it, in bridge-player-worklet.js; keep the two alike):
//     Int32    [0] the report's sequence number: odd while the player writes one
//              [1] heard marks written so far (wrapping at 2^31)
//     Float64  the figures, in the order of reportFieldNames (lastStall's as five, NaN for none)
//     Float64  the heard marks: a ring of heardSlots records [id, contextTime]
const reportFieldNames = ["bufferedFrames", "targetFrames", "jitterFrames", "ratio", "playedFrames", "underruns",
                          "underrunFrames", "droppedFrames", "skips", "lastStall.underrun", "lastStall.frames",
                          "lastStall.targetFrames", "lastStall.queuedFrames", "lastStall.worstBeforeFrames", "path",
                          "worstStallFrames", "worstStallSecondsAgo", "rms", "peak", "probeValue",
                          "probeContextTime", "probeWallMs"];
const stallFirst = reportFieldNames.indexOf ("lastStall.underrun");
const stallNames = reportFieldNames.filter ((name) => name.startsWith ("lastStall.")).map ((name) => name.slice (10));
const pathIndex = reportFieldNames.indexOf ("path");
const reportHeaderBytes = 8;
const heardSlots = 64;    // a power of two
const reportBytes = reportHeaderBytes + reportFieldNames.length * 8 + heardSlots * 16;

/** Shared memory for the player's reports. */
export function makeReports ()
{
    return new SharedArrayBuffer (reportBytes);
}

export class ReportReader
{
    constructor (buffer)
    {
        this.seq = new Int32Array (buffer, 0, 2);
        this.fields = new Float64Array (buffer, reportHeaderBytes, reportFieldNames.length);
        this.heardRecords = new Float64Array (buffer, reportHeaderBytes + reportFieldNames.length * 8, heardSlots * 2);
        this.lastSeq = Atomics.load (this.seq, 0);
        this.heardRead = Atomics.load (this.seq, 1);
    }

    /**
     * The newest report, written into `into` as the player's "stats" message would have it (its lastStall
     * object reused where it has one), where one came since the last call; false otherwise, or where the
     * player was writing it just then (the next comes a tenth of a second later).
     */
    stats (into)
    {
        const before = Atomics.load (this.seq, 0);

        if (before === this.lastSeq || (before & 1) !== 0)
            return false;

        const f = this.fields;
        into.type = "stats";

        for (let i = 0; i < f.length; ++i)
            if (i < stallFirst || i >= stallFirst + stallNames.length)
                into[reportFieldNames[i]] = f[i];

        into.path = f[pathIndex] === 1 ? "shared" : "messages";

        if (Number.isNaN (f[stallFirst]))
            into.lastStall = null;
        else
        {
            const stall = into.lastStall ?? {};

            for (let k = 0; k < stallNames.length; ++k)
                stall[stallNames[k]] = f[stallFirst + k];

            into.lastStall = stall;
        }

        if (Atomics.load (this.seq, 0) !== before)
            return false;

        this.lastSeq = before;
        return true;
    }

    /**
     * Calls heard (id, contextTime) for each mark heard since the last call, oldest first. Marks that more
     * than heardSlots came on top of before they were read are gone (their events never come).
     */
    heard (fn)
    {
        const written = Atomics.load (this.seq, 1);
        const count = Math.min (Math.max ((written - this.heardRead) | 0, 0), heardSlots);

        for (let i = ((written - count) | 0); i !== written; i = (i + 1) | 0)
        {
            const slot = (i & (heardSlots - 1)) * 2;
            fn (this.heardRecords[slot], this.heardRecords[slot + 1]);
        }

        this.heardRead = written;
    }
}

/**
 * Shared memory for the link worker's counts of the served stream: Float64 [the served socket's id,
 * binary messages, frames, samples]. The worker writes them as each block comes; the page reads them with
 * the player's reports instead of getting a message of its own for them.
 */
export function makeCounts ()
{
    return new SharedArrayBuffer (4 * 8);
}
