// The call's audio for the program: each participant's stream (media elements marked with
// data-participant-id), the page's program mix (#program-audio) and, through
// window.hostVRNCaptureAudio, any other stream, as 48 kHz mono 32-bit float chunks. One tap
// per participant (and one for the program mix) on one live track: a tile drawn again or a
// stream handed over anew with the same track keeps its tap; a new track on the element
// replaces it; a tap ends when its track ends or no element plays it any more.
(function () {
    'use strict';
    if (window.hostVRNCaptureAudio || !window.__hostvrnTrackTaps) return;
    let context = null;
    const makeContext = () => {
        context = context || new AudioContext({ sampleRate: 48000 });
        if (context.state === 'suspended') context.resume();
        return context;
    };
    const liveAudio = window.__hostvrnTrackTaps.liveAudio;
    // Posts each chunk of a stream's audio (PageAudioTap) with its fields; time is its first
    // sample, tap names the tap that read it.
    const taps = window.__hostvrnTrackTaps(makeContext, (fields, pcm, time, frame, tap) => {
        if (!window.hostVRNConnected) return;
        window.hostVRNPost(
            Object.assign({}, fields, {
                time: time,
                frame: frame,
                sentAt: performance.now() / 1000,
                data: pcm,
                tap: tap,
            })
        );
    });
    const keyOf = (fields) =>
        fields.kind === 'participantAudio' ? 'participant:' + fields.participantID
            : 'kind:' + fields.kind;

    // Taps the stream's live audio track for what fields say it is (their kind, and for a
    // participant its id); the same track again changes nothing, no stream ends the tap.
    function capture(stream, fields) {
        if (!fields || typeof fields.kind !== 'string') return;
        taps.follow(keyOf(fields), stream, fields);
    }
    Object.defineProperty(window, 'hostVRNCaptureAudio', { value: capture });

    // The taps the scan keeps, and those whose element it missed last time: an element
    // drawn again a moment later keeps its tap.
    const scanned = new Set();
    let missing = new Set();
    function scan() {
        const found = new Map();
        const consider = (stream, fields) => {
            const key = keyOf(fields);
            const track = liveAudio(stream);
            if (!track) return;
            // Of two elements, the one playing the track already tapped; else the first.
            if (found.has(key) && liveAudio(found.get(key).stream) === taps.track(key)) return;
            if (found.has(key) && track !== taps.track(key)) return;
            found.set(key, { stream, fields });
        };
        for (const element of document.querySelectorAll('[data-participant-id]')) {
            consider(element.srcObject, {
                kind: 'participantAudio',
                participantID: element.dataset.participantId,
                name: element.dataset.participantName || element.dataset.participantId,
                isLocal: element.dataset.participantLocal === 'true',
            });
        }
        const program = document.getElementById('program-audio');
        if (program) consider(program.srcObject, { kind: 'audio' });

        const nowMissing = new Set();
        for (const key of scanned) {
            if (found.has(key)) continue;
            if (missing.has(key) || !taps.track(key)) {
                taps.end(key);
                scanned.delete(key);
            } else {
                nowMissing.add(key);
            }
        }
        missing = nowMissing;
        for (const [key, { stream, fields }] of found) {
            scanned.add(key);
            taps.follow(key, stream, fields);
        }
    }
    setInterval(scan, 500);
    scan();
})();
