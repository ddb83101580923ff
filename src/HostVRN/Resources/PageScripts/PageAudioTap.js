// Program audio taken off a media stream in blocks of 4,096 samples (48 kHz mono float).
// Where the browser can, the track's own chunks are read as they come (a track processor):
// nothing between the stream and the tap runs on a clock of its own, so a stream made on
// another clock (another sound card, another audio context) reaches the tap without the
// silences and drops a second clock puts in. Elsewhere an AudioWorklet gathers them on the
// audio thread. Either way page work and garbage collection on the page's main thread only
// delay the blocks: they reach the page in order, none lost.
// A block's time is the first block's page time plus the samples before it at 48 kHz, plus
// how far the stream's clock has drifted from the page's since then (smoothed, so that the
// application can follow the drift without a jump; a real jump passes at once). Each block
// also carries the index of its first sample in the stream: blocks that follow on are
// continuous whatever their times say, and samples the stream lost (a capture device's
// track that stalled) are counted in, so the application leaves a gap exactly as long
// instead of bending the pitch to close it. Where a track's timestamps step ahead of its
// samples (a busy page's audio renders late, its capture's clock is read late), the samples
// go on whole: the step moves the stamps at once and the application glides over it.
(function () {
    'use strict';
    if (window.__hostvrnAudioTap) return;
    const rate = 48000;
    const blockSamples = 4096;
    // A step is judged over ten blocks (0.85 s): the floor of the last six against that of
    // the four before. Each spans a whole cycle of the browser's chunk timing (its floor
    // wobbles by 5 ms from block to block), and the last six outlast a burst of late
    // timestamps. Beyond 3 ms it is a step; a card's drift moves the floor by a hundredth
    // of that.
    const stepBlocks = 10;
    const stepSeconds = 0.003;
    const stallSeconds = 0.3;
    const processorName = 'hostvrn-program-tap';
    const processorSource = `
class ProgramTap extends AudioWorkletProcessor {
    constructor() {
        super();
        this.block = new Float32Array(${blockSamples});
        this.filled = 0;
        this.first = 0;
        this.live = true;
        this.port.onmessage = () => { this.live = false; };
    }
    process(inputs) {
        const channel = inputs[0] && inputs[0][0];
        const count = channel ? channel.length : 128;
        if (this.filled === 0) this.first = currentFrame;
        if (channel) this.block.set(channel, this.filled);
        else this.block.fill(0, this.filled, this.filled + count);
        this.filled += count;
        if (this.filled >= this.block.length) {
            this.port.postMessage({ frame: this.first, samples: this.block }, [this.block.buffer]);
            this.block = new Float32Array(${blockSamples});
            this.filled = 0;
        }
        return this.live;
    }
}
registerProcessor('${processorName}', ProgramTap);`;

    // Per context: whether its worklet loaded (a page's content policy may refuse both a
    // blob: and a data: module; the main-thread processor is then the fallback).
    const modules = new WeakMap();
    async function loadModule(context) {
        const blob = URL.createObjectURL(
            new Blob([processorSource], { type: 'application/javascript' }));
        try {
            await context.audioWorklet.addModule(blob);
            return true;
        } catch (e) {
            // Try the other kind of address below.
        } finally {
            URL.revokeObjectURL(blob);
        }
        try {
            await context.audioWorklet.addModule(
                'data:application/javascript;base64,' + btoa(processorSource));
            return true;
        } catch (e) {
            return false;
        }
    }
    function workletReady(context) {
        if (!context.audioWorklet || typeof AudioWorkletNode !== 'function')
            return Promise.resolve(false);
        if (!modules.has(context)) modules.set(context, loadModule(context));
        return modules.get(context);
    }

    // Standard base64 of the samples' bytes.
    function base64(bytes) {
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000)
            text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        return btoa(text);
    }

    // Page seconds at context time 0 by the audio clock's latest timestamp; none before the
    // context has played. (The output latency the browser reports moves by tens of
    // milliseconds; only the fixed base latency is taken off.)
    function pageOffset(context) {
        const stamp = typeof context.getOutputTimestamp === 'function'
            ? context.getOutputTimestamp() : null;
        if (!stamp || !(stamp.performanceTime > 0)) return null;
        return stamp.performanceTime / 1000 - stamp.contextTime - (context.baseLatency || 0);
    }

    // Stamps one stream's blocks: the first block's page time plus the samples before it at
    // 48 kHz, plus the drift. measured(frame) says how far the stream's clock has moved from
    // the page's since the first block (null while unknown); readings jitter and, on a busy
    // machine, wander by milliseconds for tens of seconds, so the drift follows them over
    // some twenty seconds (a card's drift is steady: only the first seconds' stamps lag it),
    // and it jumps only once it has disagreed by more than 60 ms for four blocks in a row (a
    // stall, a clock that fell behind).
    function stamper(start, measured) {
        let first = null;
        let shift = 0;
        let disagreeing = 0;
        return function (frame, count) {
            if (first === null) first = { frame, time: start(frame, count) };
            const drift = measured(frame);
            if (drift !== null) {
                const off = drift - shift;
                disagreeing = Math.abs(off) > 0.06 ? disagreeing + 1 : 0;
                if (disagreeing >= 4) {
                    shift = drift;
                    disagreeing = 0;
                } else if (disagreeing === 0) {
                    shift += off / 256;
                }
            }
            return first.time + (frame - first.frame) / rate + shift;
        };
    }

    // The context's clock against the page's: the page time at context time 0 moves as the
    // context's output clock drifts.
    function contextStamper(context) {
        let firstOffset = null;
        return stamper(
            (frame, count) => {
                firstOffset = pageOffset(context);
                return firstOffset !== null ? frame / rate + firstOffset
                    : performance.now() / 1000 - count / rate - (context.baseLatency || 0);
            },
            () => {
                const offset = pageOffset(context);
                return offset !== null && firstOffset !== null ? offset - firstOffset : null;
            });
    }

    // Both taps hand each block to send(samples, firstFrame).
    function workletTap(context, source, send) {
        const node = new AudioWorkletNode(context, processorName, {
            numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
            channelCount: 1, channelCountMode: 'explicit', channelInterpretation: 'speakers',
        });
        node.port.onmessage = (event) => send(event.data.samples, event.data.frame);
        source.connect(node);
        // Pulled by the output like any node; it writes silence there.
        node.connect(context.destination);
        return () => {
            node.port.postMessage('stop');
            node.port.onmessage = null;
            source.disconnect();
            node.disconnect();
        };
    }

    function processorTap(context, source, send) {
        const processor = context.createScriptProcessor(blockSamples, 1, 1);
        let frame = null;
        processor.onaudioprocess = (event) => {
            const samples = new Float32Array(event.inputBuffer.getChannelData(0));
            if (frame === null) frame = Math.round(event.playbackTime * rate) - samples.length;
            send(samples, frame);
            frame += samples.length;
        };
        source.connect(processor);
        // A processor runs only while connected to the output; it writes silence there.
        processor.connect(context.destination);
        return () => {
            source.disconnect();
            processor.disconnect();
        };
    }

    // Reads a track's chunks (48 kHz float) from readable as they come and hands on
    // 4,096-sample blocks with their stamps and indices; deliver() is done with a block when
    // it returns, so the same arrays serve every chunk (a chunk comes every 10 ms: garbage
    // made there would pause the thread). pageNow() gives page seconds. captured: the track
    // is a capture device's (see capturedTrack). A chunk at another rate or in another format
    // hands the stream to fallback() instead. Returns a function that ends the reading.
    // Self-contained: a worker runs it from its source text.
    function readTrack(readable, deliver, fallback, pageNow, captured) {
        const reader = readable.getReader();
        let stopped = false;
        const block = new Float32Array(blockSamples);
        let mono = new Float32Array(0);
        let copied = new Float32Array(0);
        let filled = 0;
        let frames = 0;     // the stream's samples so far
        let lost = 0;       // of which the stream lost
        let blockFrame = 0; // the stream sample the block starts at
        // The chunks' timestamps (microseconds) on the clock they were made by.
        let firstStamp = null;
        let latestDrift = null;
        let chunkEnd = null; // where the last chunk ended by the track's timestamps
        let origin = null; // page seconds at the stream's first sample, by its arrival
        // A chunk's timestamp comes late at times, never early: the earliest of a block's
        // chunks says where the stream stands against its clock. Where that floor steps up
        // and stays up, the timestamps went ahead of the samples (a render the busy page
        // made late, a capture read late): the samples themselves follow on, so the step
        // goes into the stamps at once and the index stays continuous. A clock's drift moves
        // the floor by far less.
        let floor = null;   // the block's earliest drift so far
        const floors = [];  // the last blocks' floors, oldest first
        let stepped = 0;    // seconds the timestamps stepped ahead, carried by the stamps
        // After a long step of a page's own track: the drift it settles from, and what came
        // at once in the block so far (chunks, seconds the step shrank by); none otherwise.
        let settling = null;
        function stepSince() {
            if (floors.length < stepBlocks) return 0;
            const before = Math.min(...floors.slice(0, 4));
            const after = Math.min(...floors.slice(4));
            // Still falling: a render held back is coming in at once. The step is what stays.
            if (floors[floors.length - 1] < Math.min(...floors.slice(4, -1)) - stepSeconds)
                return 0;
            return after - before > stepSeconds ? after - before : 0;
        }
        // The drift by the earliest chunks of the blocks a step is judged over: they jitter
        // least, and a step passes into the stamps whole, not followed as drift.
        const stampAt = stamper((frame) => origin + frame / rate,
            () => floors.length > 0 ? Math.min(...floors) : latestDrift);
        const stamp = (frame, count) => stampAt(frame, count) + stepped;
        function take(data) {
            if (data.sampleRate !== rate || !/^f32(-planar)?$/.test(data.format)) return false;
            const count = data.numberOfFrames;
            const channels = data.numberOfChannels;
            if (mono.length < count) mono = new Float32Array(count);
            if (copied.length < count * channels) copied = new Float32Array(count * channels);
            mono.fill(0, 0, count);
            if (data.format === 'f32-planar') {
                const plane = copied.subarray(0, count);
                for (let c = 0; c < channels; ++c) {
                    data.copyTo(plane, { planeIndex: c });
                    for (let i = 0; i < count; ++i) mono[i] += plane[i] / channels;
                }
            } else {
                const frame = copied.subarray(0, count * channels);
                data.copyTo(frame, { planeIndex: 0 });
                for (let i = 0; i < count; ++i)
                    for (let c = 0; c < channels; ++c) mono[i] += frame[i * channels + c] / channels;
            }
            if (origin === null) origin = pageNow() - count / rate;
            const time = data.timestamp / 1e6;
            // A capture device's timestamps are its clock's: beyond 300 ms between one
            // chunk's end and the next one's start (once the first timestamps have settled,
            // below), the device's samples were dropped on the way (the capture keeps about
            // a second of them for a page held up, no more). What it did not deliver is counted
            // as lost, and the block so far goes out on its own. Shorter steps are its clock
            // read late, the samples whole. A track the page makes (its audio graph's, a
            // call's) loses nothing however far its timestamps step: they are the times its
            // audio was made, held back when the page or its audio output was held up, and
            // every sample comes. Such a long step goes into the stamps at once (judged over
            // blocks, the stamps of what follows would lie so far back that it could no
            // longer be placed), and what was held back and comes at once afterwards, stamped
            // as it arrives, takes it back as it comes; the application places the samples
            // on, within the room the program delay leaves.
            if (!captured && firstStamp !== null && time - chunkEnd > stallSeconds) {
                const step = time - chunkEnd;
                stepped += step;
                firstStamp.time += step;
                floors.length = 0;
                floor = null;
                settling = { from: null, chunks: 0, shrank: 0 };
            }
            if (captured && firstStamp !== null && time - chunkEnd > stallSeconds) {
                if (filled > 0)
                    deliver(block.subarray(0, filled), stamp(blockFrame, filled), blockFrame,
                        lost);
                filled = 0;
                const stalled = Math.round((time - chunkEnd) * rate);
                frames += stalled;
                lost += stalled;
                floors.length = 0;
                floor = null;
            }
            chunkEnd = time + count / rate;
            // The first seconds' timestamps settle as the track starts: the drift is measured
            // from two seconds in.
            if (firstStamp === null && frames >= 2 * rate) firstStamp = { time, frames };
            if (firstStamp !== null) {
                latestDrift = time - firstStamp.time - (frames - firstStamp.frames) / rate;
                if (settling !== null) {
                    if (settling.from === null) settling.from = latestDrift;
                    ++settling.chunks;
                    if (latestDrift < settling.from) {
                        const back = settling.from - latestDrift;
                        stepped -= back;
                        firstStamp.time -= back;
                        settling.shrank += back;
                        latestDrift = settling.from;
                    }
                }
                floor = floor === null ? latestDrift : Math.min(floor, latestDrift);
            }
            for (let at = 0; at < count;) {
                if (filled === 0) blockFrame = frames + at;
                const n = Math.min(count - at, blockSamples - filled);
                block.set(mono.subarray(at, at + n), filled);
                filled += n;
                at += n;
                if (filled === blockSamples) {
                    deliver(block, stamp(blockFrame, blockSamples), blockFrame, lost);
                    filled = 0;
                    // Settled once a block's worth of chunks after the step came as made.
                    if (settling !== null && settling.chunks >= 4) {
                        if (settling.shrank < stepSeconds) settling = null;
                        else settling = { from: settling.from, chunks: 0, shrank: 0 };
                    }
                    if (floor !== null) {
                        floors.push(floor);
                        if (floors.length > stepBlocks) floors.shift();
                        floor = null;
                        const step = stepSince();
                        if (step > 0) {
                            // The drift is measured from the stepped timestamps on: so are
                            // the floors since the step, and the rest of a step that came
                            // over several blocks passes as it shows.
                            stepped += step;
                            firstStamp.time += step;
                            for (let i = 4; i < floors.length; ++i) floors[i] -= step;
                        }
                    }
                }
            }
            frames += count;
            return true;
        }
        (async () => {
            for (;;) {
                let result;
                try {
                    result = await reader.read();
                } catch (e) {
                    return;
                }
                if (stopped || result.done) return;
                const handled = take(result.value);
                result.value.close();
                if (!handled) {
                    stopped = true;
                    reader.cancel().catch(() => {});
                    fallback();
                    return;
                }
            }
        })();
        return () => {
            stopped = true;
            reader.cancel().catch(() => {});
        };
    }

    // A worker reads the track where the page lets one run, so the page's main thread gets
    // one message per block and does nothing per chunk. Its page seconds come from the
    // shared time origin.
    const workerSource = `'use strict';
const rate = ${rate};
const blockSamples = ${blockSamples};
const stepBlocks = ${stepBlocks};
const stepSeconds = ${stepSeconds};
const stallSeconds = ${stallSeconds};
${stamper}
${base64}
${readTrack}
let stop = null;
onmessage = (event) => {
    if (event.data.readable) {
        const pageOrigin = event.data.timeOrigin;
        stop = readTrack(event.data.readable,
            (samples, time, frame, lost) => postMessage({ pcm: base64(new Uint8Array(
                samples.buffer, samples.byteOffset, samples.byteLength)), time, frame, lost }),
            () => postMessage({ fallback: true }),
            () => (performance.timeOrigin + performance.now() - pageOrigin) / 1000,
            event.data.captured);
    } else if (stop) {
        stop();
        close();
    }
};`;

    // Whether the track is a capture device's: the engine names the device's group only for
    // those (not for a track of an audio graph, a call or the page's own chunks).
    function capturedTrack(track) {
        try {
            return typeof track.getSettings === 'function' && !!track.getSettings().groupId;
        } catch (e) {
            return false;
        }
    }

    // Reads the stream's track as it comes (in a worker where the page allows one, else on
    // the page): deliver(pcm, time, frame) gets each block's base64, onPage(samples, time,
    // frame) its samples when read on the page. None when this browser has no track
    // processor; fallback() takes over when a chunk cannot be read. The samples the stream
    // lost so far are kept by its id in window.__hostvrnAudioTapLost.
    function trackTap(stream, deliver, onPage, fallback) {
        const track = stream.getAudioTracks()[0];
        if (!track || typeof MediaStreamTrackProcessor !== 'function') return null;
        const losses = window.__hostvrnAudioTapLost || (window.__hostvrnAudioTapLost = {});
        const pageBlock = (samples, time, frame, lost) => {
            losses[stream.id] = lost;
            onPage(samples, time, frame);
        };
        // Room for seconds of chunks: a thread held up only delays them.
        const readable = () => new MediaStreamTrackProcessor({ track, maxBufferSize: 1000 })
            .readable;
        const captured = capturedTrack(track);
        let stopped = false;
        let stopReading = null;
        const readOnPage = () => {
            try {
                stopReading = readTrack(readable(), pageBlock, fallback,
                    () => performance.now() / 1000, captured);
                return true;
            } catch (e) {
                return false;
            }
        };
        let worker = null;
        let url = null;
        try {
            url = URL.createObjectURL(new Blob([workerSource], { type: 'application/javascript' }));
            worker = new Worker(url);
            const chunks = readable();
            worker.postMessage({ readable: chunks, timeOrigin: performance.timeOrigin, captured },
                [chunks]);
        } catch (e) {
            if (worker) worker.terminate();
            worker = null;
        }
        const endWorker = () => {
            if (!worker) return;
            worker.terminate();
            worker = null;
            URL.revokeObjectURL(url);
        };
        if (worker) {
            worker.onmessage = (event) => {
                if (stopped) return;
                if (event.data.fallback) {
                    endWorker();
                    fallback();
                    return;
                }
                window.__hostvrnAudioTapInWorker = true;
                losses[stream.id] = event.data.lost;
                deliver(event.data.pcm, event.data.time, event.data.frame);
            };
            // The page's content policy refused the worker: the page reads the track itself.
            worker.onerror = () => {
                endWorker();
                if (!stopped) readOnPage();
            };
        } else {
            if (url) URL.revokeObjectURL(url);
            if (!readOnPage()) return null;
        }
        return () => {
            stopped = true;
            if (worker) {
                worker.postMessage({ stop: true });
                worker = null;
                URL.revokeObjectURL(url);
            }
            if (stopReading) stopReading();
        };
    }

    // Taps the stream (on the 48 kHz context makeContext() gives where the track cannot be
    // read directly: a context plays out, so none is made unless needed); deliver(pcm,
    // pageSeconds, index) gets each block as base64 of its little-endian float samples.
    // Returns a function that ends the tap.
    window.__hostvrnAudioTap = function (makeContext, stream, deliver) {
        const send = (samples, time, frame) => deliver(
            base64(new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength)), time,
            frame);
        let stop = null;
        let stopped = false;
        const onContext = () => {
            if (stopped) return;
            const context = makeContext();
            const source = context.createMediaStreamSource(stream);
            const stamp = contextStamper(context);
            workletReady(context).then((worklet) => {
                if (stopped) return;
                stop = (worklet ? workletTap : processorTap)(context, source,
                    (samples, frame) => send(samples, stamp(frame, samples.length), frame));
            });
        };
        stop = trackTap(stream, deliver, send, onContext);
        if (!stop) onContext();
        window.__hostvrnAudioTapKind = stop ? 'track' : 'context';
        return () => {
            stopped = true;
            if (stop) stop();
        };
    };
})();

// One tap per destination (a participant, the program, the host), on one live audio track.
// The same track handed over again, in a new MediaStream or another element, goes on with
// the tap it has; another track ends that tap and starts one under a new name, and the
// application starts a stream afresh on a new name and drops what an ended tap still had on
// the way, so two taps never feed one stream. A tap reads the page's own track (a clone
// would not follow the page muting it) and ending the tap leaves the track running.
(function () {
    'use strict';
    if (window.__hostvrnTrackTaps) return;
    // Names this page's taps apart from those of any page before it.
    const page = Array.from(crypto.getRandomValues(new Uint32Array(2)),
        (n) => n.toString(36)).join('');
    let made = 0;
    // The stream each tapped track is read through (the tap's losses are kept by its id).
    const tapped = new WeakMap();

    // The stream's first live audio track, or none.
    const liveAudio = (stream) => {
        const tracks = stream && typeof stream.getAudioTracks === 'function'
            ? stream.getAudioTracks() : [];
        return tracks.find((track) => track.readyState === 'live') || null;
    };

    // send(fields, pcm, time, frame, tap) gets each block of a destination's tap.
    window.__hostvrnTrackTaps = function (makeContext, send) {
        const taps = new Map();
        function end(key) {
            const tap = taps.get(key);
            if (!tap) return;
            taps.delete(key);
            tap.track.removeEventListener('ended', tap.ended);
            tap.stop();
        }
        // Feeds key from the stream's live audio track (none ends its tap); fields go with
        // each block.
        function follow(key, stream, fields) {
            const track = liveAudio(stream);
            const current = taps.get(key);
            if (current && current.track === track) {
                current.fields = fields;
                return;
            }
            end(key);
            if (!track || !window.__hostvrnAudioTap) return;
            const tap = { track, fields, name: page + '.' + ++made, stop: null, ended: null };
            const reading = new MediaStream([track]);
            tapped.set(track, reading);
            tap.stop = window.__hostvrnAudioTap(makeContext, reading,
                (pcm, time, frame) => send(tap.fields, pcm, time, frame, tap.name));
            tap.ended = () => {
                if (taps.get(key) === tap) end(key);
            };
            track.addEventListener('ended', tap.ended);
            taps.set(key, tap);
        }
        return {
            follow,
            end,
            // The track key's tap reads, or none.
            track: (key) => (taps.has(key) ? taps.get(key).track : null),
            keys: () => Array.from(taps.keys()),
        };
    };
    window.__hostvrnTrackTaps.liveAudio = liveAudio;
    window.__hostvrnTrackTaps.streamOf = (track) => tapped.get(track) || null;
})();
