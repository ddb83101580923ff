// Computer audio pushed by the application (base64 of 48 kHz mono float samples) played,
// gap-free, into a stream that the page's audio controller sends along with the host's voice.
(function () {
    'use strict';
    if (window.__hostvrnSystemAudio) return;
    let context = null;
    let destination = null;
    let playAt = 0;
    function start() {
        context = new AudioContext({ sampleRate: 48000 });
        destination = context.createMediaStreamDestination();
        const line = window.VarnowHostLine || window.LocalAudioSetup;
        if (line && typeof line.setComputerAudio === 'function')
            line.setComputerAudio(destination.stream);
    }
    window.__hostvrnSystemAudio = {
        push(pcm) {
            const bytes = Uint8Array.from(atob(String(pcm)), (c) => c.charCodeAt(0));
            const count = Math.floor(bytes.length / 4);
            if (count === 0) return;
            if (!context) start();
            const samples = new Float32Array(bytes.buffer.slice(0, count * 4));
            const buffer = context.createBuffer(1, count, 48000);
            buffer.copyToChannel(samples, 0);
            const source = context.createBufferSource();
            source.buffer = buffer;
            source.connect(destination);
            // A short lead keeps late batches from clicking; a long backlog is dropped.
            const now = context.currentTime;
            if (playAt < now + 0.02 || playAt > now + 0.5) playAt = now + 0.05;
            source.start(playAt);
            playAt += buffer.duration;
        },
        dispose() {
            if (context) context.close();
            context = null;
            destination = null;
        },
    };
})();
