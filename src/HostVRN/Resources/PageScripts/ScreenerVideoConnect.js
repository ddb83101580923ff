// The body of an async function of `devices`, after ConnectVideo: connects the screener's
// video page, hands "View Console" to the application and reports the end of the call.
document.addEventListener(
    'click',
    function (event) {
        const target = event.target instanceof Element ? event.target : null;
        const button = target && target.closest('#button-cancel');
        if (!button || button.textContent.trim() !== 'View Console') return;
        event.preventDefault();
        event.stopImmediatePropagation();
        window.webkit.messageHandlers.screenerMediaAction.postMessage('viewConsole');
    },
    true
);
const disconnected = document.getElementById('calldisconnect_msg');
if (disconnected) {
    const observer = new MutationObserver(check);
    function check() {
        if (getComputedStyle(disconnected).display === 'none') return;
        observer.disconnect();
        window.webkit.messageHandlers.screenerMediaAction.postMessage('callEnded');
    }
    observer.observe(disconnected, { attributes: true, childList: true, subtree: true });
    check();
}
await window.hostVRNConnectVideo(devices);
