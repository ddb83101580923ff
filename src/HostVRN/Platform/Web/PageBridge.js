// The application's side of the top frame's document. Runs at document creation in a world
// of its own: page scripts share the document with it but none of its names, so they can
// neither reach the channel nor name a document. It names this document, says when it was
// created (with its address) and when it is ready (DOMContentLoaded), and forwards what the
// page's shim hands it (posts and call answers) and what subframes relay, each tagged with
// this document. Reports made before the channel is up wait in order.
(function (eventName, storageBefore, QWebChannel) {
    'use strict';
    if (window.top !== window || typeof window.__hostvrnDocument === 'string') return;
    const documentId = Array.from(crypto.getRandomValues(new Uint32Array(4))).join('-');
    // Read by the application (in this world only) to learn which document is current.
    Object.defineProperty(window, '__hostvrnDocument', { value: documentId });

    // Storage as a refused document of this origin found it goes back before any script of
    // this document reads it; this document's own is kept in case it is refused in turn.
    function readArea(name) {
        try {
            const area = window[name];
            const values = {};
            for (let i = 0; i < area.length; ++i) {
                const key = area.key(i);
                values[key] = area.getItem(key);
            }
            return values;
        } catch (e) {
            return null;
        }
    }
    function writeArea(name, values) {
        if (!values || typeof values !== 'object') return;
        try {
            const area = window[name];
            area.clear();
            for (const key of Object.keys(values)) area.setItem(key, String(values[key]));
        } catch (e) {
            // Storage this document may not reach stays as it is.
        }
    }
    if (storageBefore && storageBefore.origin === location.origin) {
        writeArea('localStorage', storageBefore.local);
        writeArea('sessionStorage', storageBefore.session);
    }
    const found = JSON.stringify({
        origin: location.origin,
        local: readArea('localStorage'),
        session: readArea('sessionStorage'),
    });
    Object.defineProperty(window, '__hostvrnStorageBefore', { value: () => found });
    const waiting = [];
    let bridge = null;

    function run(job) {
        try {
            job(bridge);
        } catch (e) {
            // A report the channel cannot send is dropped; the page goes on.
        }
    }
    function deliver(job) {
        if (bridge) run(job);
        else waiting.push(job);
    }

    const createdAt = String(location.href);
    deliver((b) => b.documentCreated(documentId, createdAt));
    // DOMContentLoaded; or the end of a document that stopped its own load before it, which
    // the engine's document-end scripts then never reach (the application runs them).
    let told = false;
    const ready = (stopped) => {
        if (told) return;
        told = true;
        deliver((b) => b.documentReady(documentId, stopped));
    };
    if (document.readyState !== 'loading') ready(false);
    document.addEventListener('DOMContentLoaded', () => ready(false), { once: true });
    document.addEventListener('readystatechange', () => {
        if (document.readyState === 'complete') ready(true);
    });

    // What this document writes as it leaves is its own, even where the page it goes to is
    // refused: the cookies it reads before its pagehide listeners run (ours is the first)
    // and after (our unload listener runs after all of them) tell what those wrote.
    const readCookies = () => {
        try {
            return String(document.cookie);
        } catch (e) {
            return '';
        }
    };
    let cookiesAtHide = null;
    window.addEventListener('pagehide', () => {
        cookiesAtHide = readCookies();
    });
    window.addEventListener('unload', () => {
        const after = readCookies();
        if (cookiesAtHide !== null && after !== cookiesAtHide)
            deliver((b) => b.documentLeft(documentId, createdAt, cookiesAtHide, after));
    });

    // The shim's hand-over: only posts and answers, never anything about the document.
    document.addEventListener(eventName, function (event) {
        const detail = event.detail;
        if (typeof detail !== 'string') return;
        let message;
        try {
            message = JSON.parse(detail);
        } catch (e) {
            return;
        }
        if (!Array.isArray(message)) return;
        const [kind, a, b, c] = message;
        if (kind === 'post' && typeof a === 'string' && typeof b === 'string')
            deliver((x) => x.post(a, b, false, '', '', documentId));
        else if (kind === 'settle' && typeof a === 'string' && typeof c === 'string')
            deliver((x) => x.settle(a, b === true, c, documentId));
    }, true);

    window.addEventListener('message', function (event) {
        const data = event.data;
        if (!data || data.__hostvrnRelay !== true || typeof data.name !== 'string') return;
        if (event.source === window || event.source === null) return;
        // Only a frame inside this page: its top (which no page can redefine) is this
        // window; another window of the origin, one this page opened or was opened by, has
        // its own.
        if (event.source.top !== window) return;
        let body;
        try {
            body = JSON.stringify(data.body === undefined ? null : data.body);
        } catch (e) {
            return;
        }
        if (body === undefined) body = 'null';
        const origin = String(event.origin);
        // The frame's own path where this page may read it, never the one it names.
        let path = '';
        try {
            path = String(event.source.location.pathname);
        } catch (e) {
            path = '';
        }
        deliver((x) => x.post(data.name, body, true, origin, path, documentId));
    });

    if (!QWebChannel || typeof qt === 'undefined' || !qt.webChannelTransport) return;
    new QWebChannel(qt.webChannelTransport, function (channel) {
        bridge = channel.objects.hostvrnBridge;
        for (const job of waiting.splice(0)) run(job);
    });
})
