// The call's audio for the program: each participant's stream (media elements marked with
// data-participant-id), the page's program mix (#program-audio) and, through
// window.hostVRNCaptureAudio, any other stream, as 48 kHz mono 32-bit float chunks.
(function () {
    'use strict';
    if (window.hostVRNCaptureAudio) return;
    let context = null;
    const captured = new WeakSet();

    function base64(bytes) {
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000)
            text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        return btoa(text);
    }

    // Posts each chunk of the stream's audio with its fields; time is its first sample.
    function capture(stream, fields) {
        if (!stream || stream.getAudioTracks().length === 0) return;
        context = context || new AudioContext({ sampleRate: 48000 });
        if (context.state === 'suspended') context.resume();
        const source = context.createMediaStreamSource(stream);
        const node = context.createScriptProcessor(4096, 1, 1);
        node.onaudioprocess = function (event) {
            if (!window.hostVRNConnected) return;
            const samples = event.inputBuffer.getChannelData(0);
            const sentAt = performance.now() / 1000;
            const copy = new Float32Array(samples);
            window.hostVRNPost(
                Object.assign({}, fields, {
                    time: sentAt - copy.length / 48000,
                    sentAt: sentAt,
                    data: base64(new Uint8Array(copy.buffer)),
                })
            );
        };
        source.connect(node);
        node.connect(context.destination); // a processor only runs when connected
    }
    Object.defineProperty(window, 'hostVRNCaptureAudio', { value: capture });

    function scan() {
        for (const element of document.querySelectorAll('[data-participant-id]')) {
            if (captured.has(element) || !element.srcObject) continue;
            captured.add(element);
            capture(element.srcObject, {
                kind: 'participantAudio',
                participantID: element.dataset.participantId,
                name: element.dataset.participantName || element.dataset.participantId,
                isLocal: element.dataset.participantLocal === 'true',
            });
        }
        const program = document.getElementById('program-audio');
        if (program && program.srcObject && !captured.has(program)) {
            captured.add(program);
            capture(program.srcObject, { kind: 'audio' });
        }
    }
    setInterval(scan, 500);
    scan();
})();
