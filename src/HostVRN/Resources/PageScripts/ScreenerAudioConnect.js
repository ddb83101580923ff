// The body of an async function of `devices`: connects the screener's audio page with the
// host's devices. Resolves with null once the call is open, with the page's message when
// the caller left or the show ended, and fails when the controls or a device are missing.
document.addEventListener(
    'click',
    function (event) {
        const target = event.target instanceof Element ? event.target : null;
        if (!target || !target.closest('#button-back-console')) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        window.webkit.messageHandlers.screenerMediaAction.postMessage('viewConsole');
    },
    true
);
const ready = document.getElementById('button-ready');
const call = document.getElementById('button-call');
if (!ready || !call) throw new Error('The screener connection controls are unavailable.');
const { visible, choose } = hostVRNDevicePicking;
if (visible(ready) && !visible(call)) ready.click();
let requested = false;
for (let attempt = 0; attempt < 600; attempt++) {
    if (requested && window.call && typeof window.call.status === 'function' &&
        window.call.status() === 'open')
        return null;
    const left = document.getElementById('calldisconnect_msg');
    if (visible(left)) return left.textContent.trim();
    const ended = document.getElementById('message_showended');
    if (visible(ended)) return ended.textContent.trim();
    if (!requested && visible(call)) {
        choose('input-devices', devices.microphone);
        choose('output-devices', devices.speaker);
        const volume = document.getElementById('output-volume');
        if (volume) volume.value = Number(devices.volume) * 100;
        requested = true;
        call.click();
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
}
return 'Screener connection timed out. You can retry in the connection window.';
