// Runs at document start on the video page: tells the application when the call is up or
// over, when the page enters or leaves its presentation layout and when the host asks for
// the call console. Page seconds are performance.now() / 1000 throughout.
(function () {
    'use strict';
    if (window.top !== window || window.hostVRNPost) return;
    if (typeof window.hostVRNWidescreen !== 'boolean') window.hostVRNWidescreen = false;
    Object.defineProperty(window, 'hostVRNPost', {
        value: function (body) {
            const handler = window.webkit && window.webkit.messageHandlers.hostVideoStatus;
            if (handler) handler.postMessage(body);
        },
    });
    let connected = false;
    let presenting = false;
    setInterval(function () {
        const status =
            window.call && typeof window.call.status === 'function' ? window.call.status() : '';
        if (!connected && status === 'open') {
            connected = true;
            window.hostVRNConnected = true;
            window.hostVRNPost('connected');
        } else if (connected && (status === 'closed' || status === 'ended')) {
            connected = false;
            window.hostVRNConnected = false;
            window.hostVRNPost('callEnded');
        }
        const nowPresenting = !!document.body && document.body.classList.contains('presentation');
        if (nowPresenting !== presenting) {
            presenting = nowPresenting;
            window.hostVRNPost(presenting ? 'presentationEntered' : 'presentationExited');
        }
    }, 250);
    document.addEventListener(
        'click',
        function (event) {
            const target = event.target instanceof Element ? event.target : null;
            if (!target || !target.closest('#button-console')) return;
            event.preventDefault();
            event.stopImmediatePropagation();
            window.hostVRNPost('viewConsole');
        },
        true
    );
})();
