// The page's program picture (#program-output, a canvas, video or image element) at 30
// frames a second as JPEG at the feed size, fitted whole on black (never stretched), with the caller, host and participant regions the page
// reports (window.hostVRNFrameRegions); the camera input size (#local-video); and the
// host's own page audio (window.hostVRNLocalStream).
(function () {
    'use strict';
    if (window.hostVRNVideoBridge) return;
    window.hostVRNVideoBridge = true;
    const canvas = document.createElement('canvas');
    const context2d = canvas.getContext('2d');
    let busy = false;
    let lastResolution = '';

    // The size the source draws at, whatever size the page shows it at.
    function sourceSize(source) {
        if (source.videoWidth !== undefined) return [source.videoWidth, source.videoHeight];
        if (source.naturalWidth !== undefined) return [source.naturalWidth, source.naturalHeight];
        return [source.width, source.height];
    }

    // The audience sees the picture the host sees: bars where its aspect and the feed's differ.
    function drawFitted(source, width, height) {
        context2d.fillStyle = '#000';
        context2d.fillRect(0, 0, width, height);
        const [sourceWidth, sourceHeight] = sourceSize(source);
        if (!(sourceWidth > 0 && sourceHeight > 0)) return;
        const scale = Math.min(width / sourceWidth, height / sourceHeight);
        const drawnWidth = Math.round(sourceWidth * scale);
        const drawnHeight = Math.round(sourceHeight * scale);
        context2d.drawImage(
            source,
            Math.round((width - drawnWidth) / 2),
            Math.round((height - drawnHeight) / 2),
            drawnWidth,
            drawnHeight
        );
    }

    function frame() {
        if (!window.hostVRNConnected || busy) return;
        const source = document.getElementById('program-output');
        if (!source) return;
        const width = window.hostVRNWidescreen ? 1280 : 1024;
        const height = window.hostVRNWidescreen ? 720 : 768;
        canvas.width = width;
        canvas.height = height;
        const time = performance.now() / 1000;
        try {
            drawFitted(source, width, height);
        } catch (e) {
            return;
        }
        busy = true;
        canvas.toBlob(
            function (blob) {
                if (!blob) {
                    busy = false;
                    return;
                }
                const reader = new FileReader();
                reader.onload = function () {
                    busy = false;
                    const regions =
                        typeof window.hostVRNFrameRegions === 'function'
                            ? window.hostVRNFrameRegions() || {}
                            : {};
                    window.hostVRNPost({
                        kind: 'video',
                        time: time,
                        sentAt: performance.now() / 1000,
                        width: width,
                        height: height,
                        data: String(reader.result).split(',')[1] || '',
                        callerRegions: regions.callers,
                        hostRegions: regions.host,
                        participantRegions: regions.participants,
                    });
                };
                reader.readAsDataURL(blob);
            },
            'image/jpeg',
            0.85
        );
    }

    function status() {
        if (!window.hostVRNConnected) return;
        const local = document.getElementById('local-video');
        if (local && local.videoWidth !== undefined) {
            const resolution = local.videoWidth + 'x' + local.videoHeight;
            if (resolution !== lastResolution) {
                lastResolution = resolution;
                window.hostVRNPost({
                    kind: 'cameraResolution',
                    width: local.videoWidth,
                    height: local.videoHeight,
                });
            }
        }
        // The same track in a new stream keeps its tap; another track replaces it, and no
        // stream ends it.
        if (window.hostVRNCaptureAudio)
            window.hostVRNCaptureAudio(window.hostVRNLocalStream || null, { kind: 'hostAudio' });
    }
    setInterval(frame, 1000 / 30);
    setInterval(status, 500);
})();
