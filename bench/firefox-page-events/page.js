// One kind of traffic to the page's main thread, and nothing else (bench/firefox-page-events.mjs): a
// worker's messages, a worker's WebSocket's binary messages, the player-like worklet's port messages,
// CustomEvents, or none; an AudioContext plays silence in every kind but the workers' (a sine in the tone
// kinds).
const params = new URL (location.href).searchParams;
const kind = params.get ("kind") ?? "none";
window.received = 0;
const kept = [];
const onMessage = (e) =>
{
    // The socket's worker says how many blocks came, now and then.
    window.received = kind === "worker-socket" ? e.data : window.received + 1;

    // As the client does with a transport message: parsed, and the newest kept until the next.
    if (kind.startsWith ("worker-text"))
        window.latest = JSON.parse (e.data.data);

    if (kind.endsWith ("-kept"))
    {
        kept.push (e.data);
        if (kept.length > 64)
            kept.shift();
    }
};

// The churn kinds also make short-lived garbage on this thread, about 24 KB a second in small pieces (about
// what the reference page's thread allocates in all, in Chromium's count): nothing of it is kept.
if (kind.endsWith ("-churn"))
    setInterval (() => { for (let i = 0; i < 2; ++i) window.churned = { text: `${performance.now()} ${i}`, at: [i, i + 1] }; }, 10);

if (kind.startsWith ("worker-"))
{
    const worker = new Worker (`worker.js?kind=${kind}&socket=${params.get ("socket")}`, { type: "module" });
    worker.onmessage = onMessage;
}
else
{
    const context = new AudioContext ({ sampleRate: 48000 });
    await context.audioWorklet.addModule ("processor.js");
    const node = new AudioWorkletNode (context, "bench", { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
                                                           processorOptions: { kind } });
    node.port.onmessage = onMessage;
    node.connect (context.destination);

    if (kind.endsWith ("media-stream"))
    {
        const destination = context.createMediaStreamDestination();
        node.connect (destination);
        window.stream = destination.stream;
    }

    if (kind === "custom-event")
    {
        const target = new EventTarget();
        target.addEventListener ("tick", onMessage);
        setInterval (() => target.dispatchEvent (new CustomEvent ("tick", { detail: { a: 1, b: 2, c: Math.random() } })), 33);
    }

    await context.resume();
}
