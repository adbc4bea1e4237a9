// A web app's use of the bridge client, as it installs it from the registry: connect, follow the state,
// and measure what arrives in `mediaStream`. The tests read `window.consumer`.

import { QuilloryBridge, LinkState } from "quillory-voreziv-bridge";

const bridge = new QuilloryBridge();
const consumer = { bridge, states: [], streams: 0 };
window.consumer = consumer;

bridge.addEventListener ("state", (e) =>
{
    consumer.states.push (e.detail.state);
    document.getElementById ("state").textContent = e.detail.state;
});
bridge.addEventListener ("mediastream", () => { consumer.streams++; });

// The level of what `mediaStream` carries over `ms` milliseconds, in dBFS RMS, as another part of the
// app (a recorder, a peer connection) would take it in.
consumer.streamLevelDb = async (ms) =>
{
    const context = new AudioContext ({ sampleRate: bridge.audioContext.sampleRate });
    await context.resume();
    const analyser = context.createAnalyser();
    analyser.fftSize = 2048;
    context.createMediaStreamSource (bridge.mediaStream).connect (analyser);
    const samples = new Float32Array (analyser.fftSize);
    let sum = 0, count = 0;
    const end = performance.now() + ms;

    while (performance.now() < end)
    {
        await new Promise ((r) => setTimeout (r, 40));
        analyser.getFloatTimeDomainData (samples);

        for (const v of samples)
            sum += v * v;

        count += samples.length;
    }

    await context.close();
    return sum > 0 ? 10 * Math.log10 (sum / count) : -Infinity;
};

consumer.connected = () => bridge.state === LinkState.connected;
bridge.connect();
