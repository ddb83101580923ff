// The application's side of the top frame's document. Runs at document creation in a world
// of its own: page scripts share the document with it but none of its names, so they can
// neither reach the channel nor name a document. It names this document, says when it was
// created (with its address) and when it is ready (DOMContentLoaded), and forwards what the
// page's shim hands it (posts and call answers) and what subframes relay, each tagged with
// this document. Reports made before the channel is up wait in order.
(function (eventName, storageBefore, meetingNode, QWebChannel) {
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

    // Listeners on the window that document.open() takes away are added again when it has
    // emptied the document (adding a listener twice adds it once).
    const lasting = [];
    function listen(type, listener, capture) {
        lasting.push([type, listener, capture === true]);
        window.addEventListener(type, listener, capture === true);
    }
    new MutationObserver(() => {
        for (const [type, listener, capture] of lasting)
            window.addEventListener(type, listener, capture);
    }).observe(document, { childList: true });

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
    listen('pagehide', () => {
        cookiesAtHide = readCookies();
    });
    listen('unload', () => {
        const after = readCookies();
        if (cookiesAtHide !== null && after !== cookiesAtHide)
            deliver((b) => b.documentLeft(documentId, createdAt, cookiesAtHide, after));
    });

    // A form this document submits: the application makes the request itself, so it needs
    // the form's method, address, encoding and entries. They are read as the engine builds
    // the entries (the formdata event, also fired by form.submit()), through this world's
    // own prototypes, which page scripts cannot change.
    const getter = (type, name) => Object.getOwnPropertyDescriptor(type.prototype, name).get;
    const formField = {
        method: getter(HTMLFormElement, 'method'),
        action: getter(HTMLFormElement, 'action'),
        enctype: getter(HTMLFormElement, 'enctype'),
        acceptCharset: getter(HTMLFormElement, 'acceptCharset'),
    };
    const buttonField = (element, attribute, property) => {
        const type = element instanceof HTMLInputElement ? HTMLInputElement : HTMLButtonElement;
        return Element.prototype.hasAttribute.call(element, attribute)
            ? getter(type, property).call(element)
            : null;
    };
    const maxFileBytes = 8 * 1024 * 1024;
    // How many forms this document has built the entries of: read by the application when
    // the engine asks about a submission, to wait for that form's report.
    let formsBuilt = 0;
    Object.defineProperty(window, '__hostvrnFormsBuilt', { get: () => formsBuilt });
    let submitted = null;
    listen('submit', (event) => {
        if (event.isTrusted) submitted = { form: event.target, button: event.submitter };
    }, true);
    listen('formdata', (event) => {
        if (!event.isTrusted || !(event.target instanceof HTMLFormElement)) return;
        const form = event.target;
        const button = submitted && submitted.form === form ? submitted.button : null;
        submitted = null;
        const field = (attribute, property, name) => {
            const own = button ? buttonField(button, attribute, property) : null;
            return String(own !== null ? own : formField[name].call(form));
        };
        const capture = {
            number: ++formsBuilt,
            method: field('formmethod', 'formMethod', 'method').toLowerCase(),
            action: field('formaction', 'formAction', 'action'),
            enctype: field('formenctype', 'formEnctype', 'enctype').toLowerCase(),
            // The form's own first charset, else the document's.
            charset: String(formField.acceptCharset.call(form)).trim().split(/[\s,]+/)[0] ||
                String(document.characterSet),
            origin: String(location.origin),
            entries: [],
        };
        const reads = [];
        let fileBytes = 0;
        for (const [name, value] of event.formData) {
            if (typeof value === 'string') {
                capture.entries.push({ name, value });
                continue;
            }
            const entry = { name, filename: String(value.name), type: String(value.type) };
            capture.entries.push(entry);
            fileBytes += value.size;
            if (capture.method !== 'post' || fileBytes > maxFileBytes) continue;
            reads.push(value.arrayBuffer().then((buffer) => {
                const bytes = new Uint8Array(buffer);
                let text = '';
                for (let i = 0; i < bytes.length; i += 0x8000)
                    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
                entry.data = btoa(text);
            }));
        }
        if (fileBytes > maxFileBytes) capture.tooLarge = true;
        Promise.all(reads).then(
            () => deliver((b) => b.formSubmitted(documentId, JSON.stringify(capture))),
            () => {});
    }, true);

    // The shim's hand-over: only posts and answers, never anything about the document. It
    // comes by events on a node the two sides share and no page script holds: document.open()
    // takes every listener off the document, the window and whatever the document holds, but
    // none off a node outside it.
    meetingNode(eventName).addEventListener(eventName, function (event) {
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

    // A navigation of this document to about:blank never reaches the application's check of
    // navigations (the engine makes no request for it): it is cancelled here and asked of
    // the application, which goes there itself if the owner lets it.
    // Let go, it is made again from here, as the page made it (so its document comes of this
    // one's origin, and a replace replaces).
    let letGo = null;
    if (typeof navigation === 'object' && navigation !== null) {
        navigation.addEventListener('navigate', (event) => {
            let address;
            try {
                address = new URL(event.destination.url);
            } catch (e) {
                return;
            }
            if (address.protocol !== 'about:' || !event.cancelable) return;
            if (letGo === address.href) {
                letGo = null;
                return;
            }
            event.preventDefault();
            const replace = event.navigationType === 'replace';
            deliver((b) => b.navigationAsked(documentId, address.href, replace));
        });
        Object.defineProperty(window, '__hostvrnGo', {
            value: (asked, href, replace) => {
                if (asked !== documentId) return;
                letGo = href;
                if (replace) location.replace(href);
                else location.href = href;
            },
        });
    }

    listen('message', function (event) {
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
