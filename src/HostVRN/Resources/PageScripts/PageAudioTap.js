// Program audio taken off a media stream in blocks of 4,096 samples (48 kHz mono float).
// An AudioWorklet gathers them on the audio thread, so page work and garbage collection on
// the page's main thread only delay the blocks: they reach the page in order, none lost.
// A block's time is the first block's page time plus the samples before it at 48 kHz, set
// to the page clock again by the audio clock's own timestamps when the two drift apart.
(function () {
    'use strict';
    if (window.__hostvrnAudioTap) return;
    const rate = 48000;
    const blockSamples = 4096;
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
    // 48 kHz. The audio clock drifts against the page clock (and falls behind it when the
    // machine cannot keep up), so the stamps are set to the clock again once it has
    // disagreed by more than 60 ms for four blocks in a row: a single late timestamp moves
    // nothing, and the stream stays contiguous unless it truly fell out of time.
    function stamper(context) {
        let first = null;
        let shift = 0;
        let disagreeing = 0;
        return function (frame, count) {
            const offset = pageOffset(context);
            if (first === null) {
                const start = offset !== null ? frame / rate + offset
                    : performance.now() / 1000 - count / rate - (context.baseLatency || 0);
                first = { frame, time: start, offset };
            }
            if (offset !== null && first.offset !== null) {
                const measured = offset - first.offset;
                disagreeing = Math.abs(measured - shift) > 0.06 ? disagreeing + 1 : 0;
                if (disagreeing >= 4) {
                    shift = measured;
                    disagreeing = 0;
                }
            }
            return first.time + (frame - first.frame) / rate + shift;
        };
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

    // Taps the stream on the context (at 48 kHz); deliver(pcm, pageSeconds) gets each block
    // as base64 of its little-endian float samples. Returns a function that ends the tap.
    window.__hostvrnAudioTap = function (context, stream, deliver) {
        const source = context.createMediaStreamSource(stream);
        const stamp = stamper(context);
        const send = (samples, frame) =>
            deliver(base64(new Uint8Array(samples.buffer)), stamp(frame, samples.length));
        let stop = null;
        let stopped = false;
        workletReady(context).then((worklet) => {
            if (stopped) return;
            stop = (worklet ? workletTap : processorTap)(context, source, send);
        });
        return () => {
            stopped = true;
            if (stop) stop();
        };
    };
})();
