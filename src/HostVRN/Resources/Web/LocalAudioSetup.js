// The local audio setup: opens the microphone, lists the devices, meters them, plays a test
// sound and records the microphone sample (a 16-bit mono WAV file) for the application to
// play back. The application's bridge drives it through window.LocalAudioSetup.
(function () {
    'use strict';
    const maxRecordingSeconds = 10;
    const countdownSeconds = 3;

    // The output is chosen on the audio context where the engine can, else on a media
    // element that plays the context's output.
    const contextSinks = typeof AudioContext !== 'undefined' &&
        typeof AudioContext.prototype.setSinkId === 'function';
    const elementSinks = typeof HTMLMediaElement !== 'undefined' &&
        typeof HTMLMediaElement.prototype.setSinkId === 'function';

    const events = new EventTarget();
    const state = {
        phase: 'idle', error: '', inputs: [], outputs: [], inputID: '', outputID: '',
        outputSupported: contextSinks || elementSinks,
        muted: false, volume: 1, programRequested: true, programAvailable: false,
        programEnabled: false, programError: '',
    };
    let context = null;
    let microphone = null;        // the open microphone stream
    let inputMeter = null;
    let outputMeter = null;
    let output = null;            // gain in front of the speaker
    let speaker = null;           // the media element playing the output, if one does
    let sample = null;            // the countdown or recording in progress
    let phaseBeforeSample = 'idle';

    const changed = () => events.dispatchEvent(new Event('statechange'));
    function setPhase(phase) {
        state.phase = phase;
        state.programEnabled = state.programRequested && phase === 'ready';
        changed();
    }

    function audio() {
        if (!context) {
            context = new AudioContext({ sampleRate: 48000 });
            output = context.createGain();
            output.gain.value = state.volume;
            outputMeter = context.createAnalyser();
            output.connect(outputMeter);
            if (contextSinks || !elementSinks) {
                outputMeter.connect(context.destination);
            } else {
                const stream = context.createMediaStreamDestination();
                outputMeter.connect(stream);
                speaker = new Audio();
                speaker.srcObject = stream.stream;
                speaker.play().catch(() => {});
            }
        }
        if (context.state === 'suspended') context.resume();
        return context;
    }

    function level(analyser) {
        if (!analyser) return 0;
        const samples = new Float32Array(analyser.fftSize);
        analyser.getFloatTimeDomainData(samples);
        let peak = 0;
        for (const s of samples) peak = Math.max(peak, Math.abs(s));
        return Math.min(1, peak);
    }

    function closeMicrophone() {
        if (microphone) for (const track of microphone.getTracks()) track.stop();
        microphone = null;
        inputMeter = null;
    }

    async function openMicrophone(deviceId) {
        const constraints = deviceId && deviceId !== 'default'
            ? { audio: { deviceId: { exact: deviceId } } } : { audio: true };
        const stream = await navigator.mediaDevices.getUserMedia(constraints);
        closeMicrophone();
        microphone = stream;
        for (const track of stream.getAudioTracks()) track.enabled = !state.muted;
        inputMeter = audio().createAnalyser();
        audio().createMediaStreamSource(stream).connect(inputMeter);
        const settings = stream.getAudioTracks()[0] ? stream.getAudioTracks()[0].getSettings() : {};
        state.inputID = settings.deviceId || deviceId || 'default';
    }

    async function listDevices() {
        const all = await navigator.mediaDevices.enumerateDevices();
        const named = (kind) => all.filter((d) => d.kind === kind)
            .map((d) => ({ id: d.deviceId, name: d.label || d.deviceId }));
        state.inputs = named('audioinput');
        state.outputs = named('audiooutput');
        changed();
    }

    const byName = (list, name) => list.find(
        (d) => d.name.toLowerCase() === String(name).toLowerCase());

    // The microphone sample.

    function endSample() {
        if (!sample) return;
        clearInterval(sample.timer);
        if (sample.source) sample.source.disconnect();
        if (sample.processor) sample.processor.disconnect();
        sample = null;
    }

    function startRecording() {
        const source = audio().createMediaStreamSource(microphone);
        const processor = audio().createScriptProcessor(4096, 1, 1);
        const limit = maxRecordingSeconds * audio().sampleRate;
        sample.chunks = [];
        sample.length = 0;
        processor.onaudioprocess = (event) => {
            if (!sample || sample.length >= limit) return;
            const chunk = new Float32Array(event.inputBuffer.getChannelData(0));
            sample.chunks.push(chunk.subarray(0, Math.min(chunk.length, limit - sample.length)));
            sample.length += sample.chunks[sample.chunks.length - 1].length;
        };
        source.connect(processor);
        // A processor runs only while connected to the output; it writes silence there.
        processor.connect(audio().destination);
        sample.source = source;
        sample.processor = processor;
        setPhase('recordingSample');
    }

    function wav(chunks, length, rate) {
        const bytes = new ArrayBuffer(44 + length * 2);
        const view = new DataView(bytes);
        const text = (offset, value) => {
            for (let i = 0; i < value.length; ++i) view.setUint8(offset + i, value.charCodeAt(i));
        };
        text(0, 'RIFF');
        view.setUint32(4, 36 + length * 2, true);
        text(8, 'WAVE');
        text(12, 'fmt ');
        view.setUint32(16, 16, true);
        view.setUint16(20, 1, true);         // integer PCM
        view.setUint16(22, 1, true);         // mono
        view.setUint32(24, rate, true);
        view.setUint32(28, rate * 2, true);
        view.setUint16(32, 2, true);
        view.setUint16(34, 16, true);
        text(36, 'data');
        view.setUint32(40, length * 2, true);
        let offset = 44;
        for (const chunk of chunks) {
            for (const s of chunk) {
                const clamped = Math.max(-1, Math.min(1, s));
                view.setInt16(offset, Math.round(clamped * 32767), true);
                offset += 2;
            }
        }
        const all = new Uint8Array(bytes);
        let binary = '';
        for (let i = 0; i < all.length; i += 0x8000)
            binary += String.fromCharCode.apply(null, all.subarray(i, i + 0x8000));
        return btoa(binary);
    }

    window.LocalAudioSetup = {
        addEventListener: (type, listener) => events.addEventListener(type, listener),
        state: () => state,
        levels: () => ({ input: state.muted ? 0 : level(inputMeter), output: level(outputMeter) }),

        async prepare(value) {
            if (value && typeof value.programRequested === 'boolean')
                state.programRequested = value.programRequested;
            state.error = '';
            setPhase('preparing');
            try {
                await openMicrophone(state.inputID);
                await listDevices();
            } catch (e) {
                state.error = 'The microphone could not be opened (' + e.name + ').';
                setPhase('failed');
                throw new Error(state.error);
            }
            state.programAvailable = true;
            setPhase('ready');
        },
        async discover() {
            await listDevices();
        },
        async stop() {
            endSample();
            closeMicrophone();
            setPhase('idle');
        },
        async selectInput(id) {
            if (microphone) await openMicrophone(String(id));
            else state.inputID = String(id);
            changed();
        },
        async selectInputByName(name) {
            const found = byName(state.inputs, name);
            if (!found) throw new Error('No microphone is named ' + name + '.');
            await this.selectInput(found.id);
        },
        async selectOutput(id) {
            if (!state.outputSupported) throw new Error('This page cannot choose the output.');
            const sink = id === 'default' ? '' : String(id);
            const ctx = audio();
            await (speaker ? speaker.setSinkId(sink) : ctx.setSinkId(sink));
            state.outputID = String(id);
            changed();
        },
        async selectOutputByName(name) {
            const found = byName(state.outputs, name);
            if (!found) throw new Error('No output is named ' + name + '.');
            await this.selectOutput(found.id);
        },
        async setVolume(value) {
            const volume = Number(value);
            state.volume = Number.isFinite(volume) ? Math.max(0, Math.min(1, volume)) : 0;
            if (output) output.gain.value = state.volume;
            changed();
        },
        async setProgram(on) {
            state.programRequested = on === true;
            setPhase(state.phase);
        },
        async setMuted(muted) {
            state.muted = muted === true;
            if (microphone) for (const track of microphone.getAudioTracks()) track.enabled = !state.muted;
            changed();
        },
        async testSpeaker() {
            const ctx = audio();
            const tone = ctx.createOscillator();
            const fade = ctx.createGain();
            tone.frequency.value = 440;
            fade.gain.setValueAtTime(0.25, ctx.currentTime);
            fade.gain.linearRampToValueAtTime(0, ctx.currentTime + 0.5);
            tone.connect(fade).connect(output);
            tone.start();
            tone.stop(ctx.currentTime + 0.5);
        },
        async refreshProgram() {
            state.programAvailable = true;
            changed();
        },
        async testMicrophone() {
            if (sample) throw new Error('A microphone sample is already being made.');
            if (!microphone) await openMicrophone(state.inputID);
        },
        async startMicrophoneRecording() {
            if (sample) throw new Error('A microphone sample is already being made.');
            if (!microphone) throw new Error('The microphone is not open.');
            phaseBeforeSample = state.phase;
            let left = countdownSeconds;
            sample = { timer: null };
            setPhase('sampleCountdown' + left);
            sample.timer = setInterval(() => {
                left -= 1;
                if (left > 0) {
                    setPhase('sampleCountdown' + left);
                    return;
                }
                clearInterval(sample.timer);
                startRecording();
            }, 1000);
        },
        async cancelMicrophoneSample() {
            if (!sample) return;
            endSample();
            setPhase(phaseBeforeSample);
        },
        async stopAndPlayback() {
            if (!sample || !sample.chunks) {
                await this.cancelMicrophoneSample();
                throw new Error('Nothing was recorded.');
            }
            const { chunks, length } = sample;
            endSample();
            setPhase(phaseBeforeSample);
            if (length === 0) throw new Error('Nothing was recorded.');
            return wav(chunks, length, audio().sampleRate);
        },
        showError(message) {
            state.error = String(message);
            changed();
        },
        async dispose() {
            endSample();
            closeMicrophone();
            if (speaker) {
                speaker.pause();
                speaker.srcObject = null;
                speaker = null;
            }
            if (context) await context.close();
            context = null;
        },
    };
})();
