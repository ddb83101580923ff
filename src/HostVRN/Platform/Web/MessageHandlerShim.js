// window.webkit.messageHandlers over the page's web channel. Runs at document creation in
// every frame. Only the top frame has the channel: a subframe hands its posts to the top
// frame, which forwards them marked as coming from a subframe with the event's origin.
// Posts made before the channel is up wait in order.
(function (handlerNames, QWebChannel) {
    'use strict';
    if (Object.prototype.hasOwnProperty.call(window, '__hostvrnSettle')) return;
    const isTop = window.top === window;
    const waiting = [];
    let bridge = null;

    function deliver(job) {
        if (bridge) job(bridge);
        else waiting.push(job);
    }

    function send(name, body, subframe, origin, path) {
        let json;
        try {
            json = JSON.stringify(body);
        } catch (e) {
            return;
        }
        if (json === undefined) json = 'null';
        deliver((b) => b.post(name, json, subframe, origin, path));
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
        for (const job of waiting.splice(0)) job(bridge);
    });
})
