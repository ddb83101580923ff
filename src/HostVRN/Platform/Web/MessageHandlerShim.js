// window.webkit.messageHandlers over the page's web channel. Runs at document creation in
// every frame. Only the top frame has the channel: a subframe hands its posts to the top
// frame, which forwards them marked as coming from a subframe with the event's origin.
// Posts made before the channel is up wait in order. The top frame names its document, so
// that the native side can tell which document a post comes from, and says when that
// document has been created and when it is ready (DOMContentLoaded).
(function (handlerNames, QWebChannel) {
    'use strict';
    if (Object.prototype.hasOwnProperty.call(window, '__hostvrnSettle')) return;
    const isTop = window.top === window;
    const waiting = [];
    let bridge = null;
    // Random, so that no page can name another document.
    const documentId = isTop
        ? Array.from(crypto.getRandomValues(new Uint32Array(4))).join('-')
        : '';

    function run(job) {
        try {
            job(bridge);
        } catch (e) {
            // A body the channel cannot serialise is dropped; the page goes on.
        }
    }
    function deliver(job) {
        if (bridge) run(job);
        else waiting.push(job);
    }

    // The body goes as it is: the channel serialises it once and the application parses it
    // once (audio pages post several messages a second). One posted before the channel is
    // up is copied as it was then.
    function send(name, body, subframe, origin, path) {
        let value = body === undefined ? null : body;
        if (!bridge) {
            try {
                const json = JSON.stringify(value);
                value = json === undefined ? null : JSON.parse(json);
            } catch (e) {
                return;
            }
        }
        deliver((b) => b.post(name, value, subframe, origin, path, documentId));
    }

    const handlers = {};
    for (const name of handlerNames) {
        handlers[name] = Object.freeze({
            postMessage(body) {
                if (isTop) {
                    send(name, body, false, '', '');
                    return;
                }
                try {
                    window.top.postMessage(
                        { __hostvrnRelay: true, name: name, body: body, path: location.pathname },
                        '*'
                    );
                } catch (e) {
                    // A body that cannot be cloned is dropped like one that cannot be serialised.
                }
            },
        });
    }
    Object.defineProperty(window, 'webkit', {
        value: Object.freeze({ messageHandlers: Object.freeze(handlers) }),
        configurable: false,
        writable: false,
    });
    // Page calls report back through here (see the native PageCall).
    Object.defineProperty(window, '__hostvrnSettle', {
        value: function (id, ok, result) {
            let json;
            try {
                json = JSON.stringify(result === undefined ? null : result);
            } catch (e) {
                ok = false;
                json = JSON.stringify(String(e && e.message ? e.message : e));
            }
            if (json === undefined) json = 'null';
            deliver((b) => b.settle(String(id), Boolean(ok), json));
        },
        configurable: false,
        writable: false,
    });
    if (!isTop) return;

    const createdAt = String(location.href);
    deliver((b) => b.documentCreated(documentId, createdAt));
    const ready = () => deliver((b) => b.documentReady(documentId));
    if (document.readyState === 'loading')
        document.addEventListener('DOMContentLoaded', ready, { once: true });
    else ready();

    window.addEventListener('message', function (event) {
        const data = event.data;
        if (!data || data.__hostvrnRelay !== true || typeof data.name !== 'string') return;
        if (event.source === window || !handlerNames.includes(data.name)) return;
        send(data.name, data.body, true, event.origin,
            typeof data.path === 'string' ? data.path : '');
    });

    if (!QWebChannel || typeof qt === 'undefined' || !qt.webChannelTransport) return;
    new QWebChannel(qt.webChannelTransport, function (channel) {
        bridge = channel.objects.hostvrnBridge;
        for (const job of waiting.splice(0)) run(job);
    });
})
