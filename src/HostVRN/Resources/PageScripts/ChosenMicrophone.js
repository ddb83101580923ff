// Runs at document start. A page that asks for "a microphone" without naming one gets the
// microphone the host chose, never the system's default input (which may be another device,
// or the delayed program itself). hostVRNChosenMicrophone is set before this script.
(function () {
    'use strict';
    const chosen = typeof hostVRNChosenMicrophone === 'string' ? hostVRNChosenMicrophone : '';
    const media = navigator.mediaDevices;
    if (!chosen || !media || typeof media.getUserMedia !== 'function') return;
    const original = media.getUserMedia.bind(media);
    // "Default - Desk Mic" names the same device as "desk mic".
    const normalised = (name) => String(name).replace(/^default - /i, '').trim().toLowerCase();
    const wanted = normalised(chosen);
    const unnamed = (audio) =>
        audio === true || (!!audio && typeof audio === 'object' && !('deviceId' in audio));

    async function chosenID() {
        const all = await media.enumerateDevices();
        const found = all.find((d) => d.kind === 'audioinput' && d.deviceId !== 'default' &&
            d.deviceId !== 'communications' && normalised(d.label) === wanted);
        return found ? found.deviceId : null;
    }

    media.getUserMedia = async function (constraints) {
        if (!constraints || !unnamed(constraints.audio)) return original(constraints);
        let id = await chosenID();
        if (!id) {
            // Device names come with the first grant: one short capture the page never sees.
            const probe = await original({ audio: true });
            for (const track of probe.getTracks()) track.stop();
            id = await chosenID();
        }
        // The chosen microphone is gone: the page's own device picking reports it.
        if (!id) return original(constraints);
        const audio = constraints.audio === true ? {} : Object.assign({}, constraints.audio);
        audio.deviceId = { exact: id };
        return original(Object.assign({}, constraints, { audio }));
    };
})();
