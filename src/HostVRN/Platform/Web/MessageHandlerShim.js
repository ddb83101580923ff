// window.webkit.messageHandlers in the page's own world. Runs at document creation in every
// frame. It can only post: the top frame hands each post, as JSON text, to the application's
// side of the page (PageBridge.js, in a world page scripts cannot reach) by an event on a
// node only the two of them hold (MeetingNode.js); a subframe hands its posts to the top
// frame, whose application side forwards them marked as coming from a subframe with the
// event's origin. Page calls report back through __hostvrnSettle with the random token the
// application gave them.
(function (handlerNames, eventName, meetingNode) {
    'use strict';
    if (Object.prototype.hasOwnProperty.call(window, '__hostvrnSettle')) return;
    // What the page may replace later is taken now, before any page script runs.
    const isTop = window.top === window;
    const stringify = JSON.stringify;
    const apply = Reflect.apply;
    const dispatch = EventTarget.prototype.dispatchEvent;
    const Event = CustomEvent;
    // Only the top frame hands anything over itself.
    const target = isTop ? meetingNode(eventName) : null;
    const toText = String;

    function hand(message) {
        try {
            apply(dispatch, target, [new Event(eventName, { detail: stringify(message) })]);
        } catch (e) {
            // Nothing to hand to: the page goes on.
        }
    }
    // The body is copied as JSON when posted; one that cannot be is dropped.
    function json(value) {
        try {
            const text = stringify(value === undefined ? null : value);
            return text === undefined ? 'null' : text;
        } catch (e) {
            return undefined;
        }
    }

    const handlers = {};
    for (const name of handlerNames) {
        handlers[name] = Object.freeze({
            postMessage(body) {
                if (isTop) {
                    const text = json(body);
                    if (text !== undefined) hand(['post', name, text]);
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
    // The entries a page builds with new FormData(form) are no form's submission: the top
    // frame tells the application's side when they are being built.
    if (isTop && typeof FormData === 'function') {
        const Native = FormData;
        const construct = Reflect.construct;
        const Told = new Proxy(Native, {
            construct(type, args, newTarget) {
                hand(['constructing', true]);
                try {
                    return construct(type, args, newTarget);
                } finally {
                    hand(['constructing', false]);
                }
            },
        });
        Object.defineProperty(Native.prototype, 'constructor', {
            value: Told, writable: true, configurable: true, enumerable: false,
        });
        Object.defineProperty(window, 'FormData', {
            value: Told, writable: true, configurable: true, enumerable: false,
        });
    }
    Object.defineProperty(window, 'webkit', {
        value: Object.freeze({ messageHandlers: Object.freeze(handlers) }),
        configurable: false,
        writable: false,
    });
    Object.defineProperty(window, '__hostvrnSettle', {
        value: function (token, ok, result) {
            let text = json(result);
            if (text === undefined) {
                ok = false;
                text = stringify('The page answered with a value that cannot be sent.');
            }
            hand(['settle', toText(token), Boolean(ok), text]);
        },
        configurable: false,
        writable: false,
    });
})
