// Runs at document start in every frame of the console, end and screening pages. On the
// end-show page it reports the ended show once the page shows that the show has ended.
(function () {
    'use strict';
    if (location.pathname !== '/hostcenter/end_show.php') return;
    let reported = false;

    function showID(element) {
        const candidates = [
            element && element.getAttribute('data-show-id'),
            new URLSearchParams(location.search).get('showid'),
            new URLSearchParams(location.search).get('show_id'),
        ];
        for (const candidate of candidates) {
            if (candidate && /^[0-9]+$/.test(candidate)) return Number(candidate);
        }
        return null;
    }

    function check() {
        if (reported) return;
        const element = document.getElementById('message_showended');
        if (!element || getComputedStyle(element).display === 'none') return;
        const id = showID(element);
        const handler = window.webkit && window.webkit.messageHandlers.hostShowEnded;
        if (id === null || !handler) return;
        reported = true;
        handler.postMessage(id);
    }

    function watch() {
        check();
        new MutationObserver(check).observe(document.documentElement, {
            attributes: true,
            childList: true,
            subtree: true,
        });
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch);
    else watch();
})();
