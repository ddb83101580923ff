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
    // the method, address, encoding and entries of that very submission. The engine reads
    // the form's method, address, encoding, target and charset (its button's over them)
    // first, then builds the entries (a formdata event) and sends them as they stand once
    // every listener of that event has run, whenever it was added; the navigation it makes
    // of them runs later (a navigate event, in a later task). new FormData(form) builds
    // entries too, and so does the engine itself once more for a form whose own method is
    // POST, just before that navigate event (without the button that submitted it).
    // Everything is read through this world's own prototypes, which page scripts cannot
    // change.
    const getter = (type, name) => Object.getOwnPropertyDescriptor(type.prototype, name).get;
    const formField = {
        method: getter(HTMLFormElement, 'method'),
        action: getter(HTMLFormElement, 'action'),
        enctype: getter(HTMLFormElement, 'enctype'),
        acceptCharset: getter(HTMLFormElement, 'acceptCharset'),
        target: getter(HTMLFormElement, 'target'),
    };
    const buttonField = (element, attribute, property) => {
        const type = element instanceof HTMLInputElement ? HTMLInputElement : HTMLButtonElement;
        return Element.prototype.hasAttribute.call(element, attribute)
            ? getter(type, property).call(element)
            : null;
    };
    // How a submission goes, read as the engine reads it: before its entries are built, so
    // that neither a formdata handler nor a later change of the document's address (which
    // relative addresses are read against) changes it.
    const howSent = (form, submitter) => {
        const field = (attribute, property, name) => {
            const own = submitter ? buttonField(submitter, attribute, property) : null;
            return String(own !== null ? own : formField[name].call(form));
        };
        return {
            target: field('formtarget', 'formTarget', 'target').toLowerCase(),
            method: field('formmethod', 'formMethod', 'method').toLowerCase(),
            action: field('formaction', 'formAction', 'action'),
            enctype: field('formenctype', 'formEnctype', 'enctype').toLowerCase(),
            // The form's own first charset, else the document's.
            charset: String(formField.acceptCharset.call(form)).trim().split(/[\s,]+/)[0] ||
                String(document.characterSet),
            origin: String(location.origin),
        };
    };
    const maxFileBytes = 8 * 1024 * 1024;
    // The page's own new FormData() calls under way, as its shim tells them: what they
    // build is never a submission.
    let constructing = 0;
    // The entries built since the last navigation of this document, oldest first.
    let builtSince = [];
    let lastSubmit = null;
    // The entries a formdata event built, as they stand once it has gone by (every listener
    // run, also one added as it passed): read at the latest when the next entries are built
    // or the document navigates.
    const settled = (built) => {
        if (built.entries === null && built.event.eventPhase === 0)
            built.entries = Array.from(built.formData);
        return built.entries;
    };
    const watched = new WeakSet();
    // Neither submit nor formdata leaves a shadow root: an open one is watched as well once
    // a composed event (a click, a key, focus) shows it on its way. A closed one never is.
    const watch = (root) => {
        if (watched.has(root)) return;
        watched.add(root);
        // The window's own are added again after document.open() has taken them off.
        const on = root === window ? listen : (type, listener, capture) =>
            root.addEventListener(type, listener, capture);
        on('submit', (event) => {
            if (!event.isTrusted || !(event.target instanceof HTMLFormElement)) return;
            const submit = { event, form: event.target, submitter: event.submitter || null };
            lastSubmit = submit;
            // Its entries are built in the same task, if at all.
            setTimeout(() => {
                if (lastSubmit === submit) lastSubmit = null;
            }, 0);
        }, true);
        on('formdata', entriesBuilt, true);
    };
    const entriesBuilt = (event) => {
        if (!event.isTrusted || !(event.target instanceof HTMLFormElement)) return;
        for (const built of builtSince) settled(built);
        if (constructing > 0) return;
        const form = event.target;
        // The entries a click or requestSubmit() submits follow their submit event at once,
        // once it went by unprevented, and its button counts; form.submit() fires none.
        let submitter = null;
        if (lastSubmit && lastSubmit.form === form && lastSubmit.event.eventPhase === 0) {
            if (!lastSubmit.event.defaultPrevented) submitter = lastSubmit.submitter;
            lastSubmit = null;
        }
        // On the window this listener is the event's first: nothing of the page's has run
        // since the engine read the form.
        builtSince.push({
            form, event, formData: event.formData, how: howSent(form, submitter), entries: null,
        });
        if (builtSince.length > 64) builtSince.shift();
    };
    watch(window);
    for (const type of ['pointerdown', 'mousedown', 'click', 'keydown', 'focusin', 'input']) {
        listen(type, (event) => {
            for (const node of event.composedPath())
                if (node instanceof ShadowRoot) watch(node);
        }, true);
    }

    const lines = (text) => String(text).replace(/\r\n|\r|\n/g, '\r\n');
    const withoutFragment = (address) => String(address).split('#')[0];
    const withoutQuery = (address) => withoutFragment(address).split('?')[0];
    // What a submission sends, if it is the navigation to this address: null when it is not.
    const submission = (built, address) => {
        const entries = settled(built);
        if (!entries) return null;
        const { target, ...how } = built.how;
        if (target !== '' && target !== '_self' && target !== '_top' && target !== '_parent')
            return null;
        const sent = { ...how, entries };
        if (sent.method === 'post')
            return withoutFragment(sent.action) === withoutFragment(address) ? sent : null;
        if (sent.method !== 'get' || withoutQuery(sent.action) !== withoutQuery(address))
            return null;
        // A GET form's entries are the address's query: these entries must be that query.
        let query;
        try {
            query = Array.from(new URL(address).searchParams);
        } catch (e) {
            return null;
        }
        const pairs = sent.entries.map(([name, value]) =>
            [lines(name), lines(typeof value === 'string' ? value : value.name)]);
        if (query.length !== pairs.length) return null;
        for (let i = 0; i < pairs.length; ++i)
            if (query[i][0] !== pairs[i][0] || query[i][1] !== pairs[i][1]) return null;
        return sent;
    };

    const sameEntries = (ours, theirs) => {
        if (!ours || ours.length !== theirs.length) return false;
        return ours.every(([name, value], i) => {
            const [otherName, other] = theirs[i];
            if (name !== otherName) return false;
            if (typeof value === 'string' || typeof other === 'string') return value === other;
            return value.name === other.name && value.size === other.size &&
                value.type === other.type;
        });
    };

    // Each navigation of this document to another is told, numbered: when the engine asks
    // about a form's navigation, the application waits for the navigation the document had
    // made by then. It carries what to send only where this document tells it for certain.
    let navigations = 0;
    Object.defineProperty(window, '__hostvrnNavigations', { get: () => navigations });
    const navigated = (number, address, event) => {
        const candidates = builtSince;
        builtSince = [];
        let entry = null;
        if (event.formData) {
            // A form whose own method is POST: the engine built its entries once more just
            // before this event, and hands a copy of them with it. Those tell the form; what
            // it submits is what it built before.
            const rebuilt = candidates[candidates.length - 1];
            if (rebuilt && sameEntries(settled(rebuilt), Array.from(event.formData))) {
                const own = candidates.slice(0, -1).filter((e) => e.form === rebuilt.form);
                entry = own.length ? own[own.length - 1] : null;
            }
        } else if (candidates.length) {
            // Any other form: the entries built last, if they make this very request.
            entry = candidates[candidates.length - 1];
        }
        const report = { number, address };
        const sent = entry ? submission(entry, address) : null;
        if (!sent) return deliver((b) => b.formReported(documentId, JSON.stringify(report)));
        report.form = sent;
        const reads = [];
        let fileBytes = 0;
        sent.entries = sent.entries.map(([name, value]) => {
            if (typeof value === 'string') return { name, value };
            const file = { name, filename: String(value.name), type: String(value.type) };
            fileBytes += value.size;
            if (sent.method !== 'post' || fileBytes > maxFileBytes) return file;
            reads.push(value.arrayBuffer().then((buffer) => {
                const bytes = new Uint8Array(buffer);
                let text = '';
                for (let i = 0; i < bytes.length; i += 0x8000)
                    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
                file.data = btoa(text);
            }));
            return file;
        });
        if (fileBytes > maxFileBytes) sent.tooLarge = true;
        const send = () => deliver((b) => b.formReported(documentId, JSON.stringify(report)));
        Promise.all(reads).then(send, () => {
            delete report.form;
            send();
        });
    };
    if (typeof navigation === 'object' && navigation) {
        navigation.addEventListener('navigate', (event) => {
            if (!event.isTrusted) return;
            // The page changing its own address (history.pushState(), replaceState(), a
            // fragment) makes no request and leaves a form's navigation as it goes: it is no
            // navigation here and takes no entries.
            if (event.destination && event.destination.sameDocument === true) return;
            const number = ++navigations;
            try {
                navigated(number, String(event.destination.url), event);
            } catch (e) {
                deliver((b) => b.formReported(documentId, JSON.stringify({ number })));
            }
        });
    }

    // The shim's hand-over: posts, answers and the page's own new FormData() calls, never
    // anything about the document. It comes by events on a node the two sides share and no
    // page script holds: document.open() takes every listener off the document, the window
    // and whatever the document holds, but none off a node outside it.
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
        else if (kind === 'constructing')
            constructing = Math.max(0, constructing + (a === true ? 1 : -1));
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
