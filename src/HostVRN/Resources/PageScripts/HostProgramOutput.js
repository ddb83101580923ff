// What the audio pages share: the bridge that gives the application window.hostNative over
// the page's audio controller, and the taps (PageAudioTap) that send program audio to the
// application as "programPCM" messages (48 kHz mono float, base64, at most 32,768
// characters each, with the index of the block's first sample in its stream and the name of
// the tap).
(function () {
    'use strict';
    if (window.__hostvrnMakeBridge) return;
    const handler = () => window.webkit && window.webkit.messageHandlers.hostLineStatus;
    function post(message) {
        try {
            handler().postMessage(message);
        } catch (e) {
            // No application behind the page: nothing to report to.
        }
    }

    // One tap per bus on one live track: 4,096 samples (85 ms, 21,848 characters) per
    // message, with the name of the tap that read them. The controller handing over a new
    // stream of the same track keeps the tap; a new track replaces it (the application then
    // starts the bus's stream afresh); a track that ends ends its tap.
    let context = null;
    const makeContext = () => (context = context || new AudioContext({ sampleRate: 48000 }));
    const taps = window.__hostvrnTrackTaps
        ? window.__hostvrnTrackTaps(makeContext, (fields, pcm, time, frame, tap) =>
            post({ type: 'programPCM', pcm, time, frame, bus: fields.bus, tap }))
        : null;
    function tap(stream, bus) {
        if (taps && stream !== undefined) taps.follow(bus, stream, { bus });
    }
    function untapAll() {
        if (!taps) return;
        for (const key of taps.keys()) taps.end(key);
    }

    const stateKeys = {
        phase: 'string', error: 'string', inputID: 'string', outputID: 'string',
        outputSupported: 'boolean', inputLevel: 'number', outputLevel: 'number',
        muted: 'boolean', volume: 'number', programRequested: 'boolean',
        programAvailable: 'boolean', programEnabled: 'boolean', programError: 'string',
    };
    const devices = (list) =>
        Array.isArray(list) ? list.map((d) => ({ id: String(d.id), name: String(d.name) })) : [];

    // controller(): the page's audio controller, looked up each time (pages make it late).
    // actions: the command names the controller's methods answer.
    window.__hostvrnMakeBridge = function (controller, actions) {
        const state = {
            phase: 'idle', error: '', inputs: [], outputs: [], inputID: '', outputID: '',
            outputSupported: false, inputLevel: 0, outputLevel: 0, muted: false, volume: 1,
            programRequested: true, programAvailable: false, programEnabled: false,
            programError: '',
        };
        let watched = null;
        let meters = null;

        function snapshot() {
            const line = controller();
            const reported = line && typeof line.state === 'function' ? line.state() || {} : {};
            for (const [key, type] of Object.entries(stateKeys))
                if (typeof reported[key] === type) state[key] = reported[key];
            if ('inputs' in reported) state.inputs = devices(reported.inputs);
            if ('outputs' in reported) state.outputs = devices(reported.outputs);
            return Object.assign({}, state);
        }
        function report() {
            post(snapshot());
            const line = controller();
            if (line) {
                tap(line.programStream, 'callers');
                tap(line.hostStream, 'host');
            }
        }
        function watch() {
            const line = controller();
            if (!line || watched === line) return line;
            watched = line;
            if (typeof line.addEventListener === 'function')
                line.addEventListener('statechange', report);
            meters = setInterval(() => {
                const levels = typeof line.levels === 'function' ? line.levels() : null;
                if (levels && Number.isFinite(levels.input) && Number.isFinite(levels.output))
                    post({ type: 'meters', inputLevel: levels.input, outputLevel: levels.output });
            }, 100);
            report();
            return line;
        }
        watch();
        window.addEventListener('load', watch);

        window.hostNative = {
            async command(action, value) {
                const line = watch();
                if (!line) throw new Error('The audio page is not ready.');
                const method = actions[action];
                if (!method || typeof line[method] !== 'function')
                    throw new Error('The audio page does not know the command ' + action + '.');
                try {
                    return await line[method](value);
                } finally {
                    report();
                }
            },
            pushSystemAudio(pcm) {
                if (window.__hostvrnSystemAudio) window.__hostvrnSystemAudio.push(pcm);
            },
            reportError(message) {
                const line = controller();
                if (line && typeof line.showError === 'function') line.showError(String(message));
            },
            dispose() {
                clearInterval(meters);
                untapAll();
                if (window.__hostvrnSystemAudio) window.__hostvrnSystemAudio.dispose();
                const line = controller();
                if (line && typeof line.dispose === 'function') return line.dispose();
            },
        };
    };
})();
