// Console, end and screening pages inside the application: the site's own navigation is
// left out, and the console's video button asks for the video window.
(function () {
    'use strict';
    const style = document.createElement('style');
    style.textContent = 'header.site-header, nav.site-nav, footer.site-footer { display: none !important; }';
    (document.head || document.documentElement).appendChild(style);

    const focus = window.webkit && window.webkit.messageHandlers.hostFocusVideo;
    if (!focus) return;
    document.addEventListener(
        'click',
        function (event) {
            const target = event.target instanceof Element ? event.target : null;
            if (!target || !target.closest('#button-focus-video')) return;
            event.preventDefault();
            event.stopImmediatePropagation();
            focus.postMessage(null);
        },
        true
    );
})();
