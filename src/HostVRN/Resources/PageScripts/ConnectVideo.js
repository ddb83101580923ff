// Defines window.hostVRNConnectVideo(devices): picks the host's camera, microphone and
// speaker on the video page, asks for the capture size and starts the call; resolves once
// the call is open and fails with the page's own words when it cannot start.
(function () {
    'use strict';
    if (typeof window.hostVRNConnectVideo === 'function') return;

    const { visible, choose } = hostVRNDevicePicking;
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

    window.hostVRNConnectVideo = async function (devices) {
        devices = devices || {};
        choose('video-devices', devices.camera);
        choose('input-devices', devices.microphone);
        choose('output-devices', devices.speaker);
        const width = Number(devices.width) || 0;
        const height = Number(devices.height) || 0;
        window.hostVRNCaptureSize = width > 0 && height > 0 ? { width, height } : null;
        const start = document.getElementById('button-call');
        if (!start) throw new Error('The video connection controls are unavailable.');
        for (let attempt = 0; attempt < 600; attempt++) {
            if (window.call && typeof window.call.status === 'function' &&
                window.call.status() === 'open') return;
            const ended = document.getElementById('calldisconnect_msg');
            if (visible(ended)) throw new Error(ended.textContent.trim());
            if (attempt === 0) start.click();
            await pause(100);
        }
        throw new Error('The video connection timed out.');
    };
})();
