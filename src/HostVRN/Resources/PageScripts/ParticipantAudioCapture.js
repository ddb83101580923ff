// The call's audio for the program: each participant's stream (media elements marked with
// data-participant-id), the page's program mix (#program-audio) and, through
// window.hostVRNCaptureAudio, any other stream, as 48 kHz mono 32-bit float chunks.
(function () {
    'use strict';
    if (window.hostVRNCaptureAudio) return;
    let context = null;
    const captured = new WeakSet();

    // Posts each chunk of the stream's audio (PageAudioTap) with its fields; time is its
    // first sample.
    function capture(stream, fields) {
        if (!stream || stream.getAudioTracks().length === 0 || !window.__hostvrnAudioTap) return;
        const makeContext = () => {
            context = context || new AudioContext({ sampleRate: 48000 });
            if (context.state === 'suspended') context.resume();
            return context;
        };
        window.__hostvrnAudioTap(makeContext, stream, (pcm, time, frame) => {
            if (!window.hostVRNConnected) return;
            window.hostVRNPost(
                Object.assign({}, fields, {
                    time: time,
                    frame: frame,
                    sentAt: performance.now() / 1000,
                    data: pcm,
                })
            );
        });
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
