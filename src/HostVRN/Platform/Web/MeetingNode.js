// The node the page's shim and the application's side of the top frame's document hand posts
// and answers over by, in their two worlds: whichever side runs first as the document is
// created leaves a marked comment in it, and the other takes it out again before any page
// script runs, so that only the two of them hold it from then on.
(function (marker) {
    'use strict';
    const last = document.lastChild;
    if (last instanceof Comment && last.data === marker) {
        last.remove();
        return last;
    }
    const node = document.createComment(marker);
    document.appendChild(node);
    return node;
})
