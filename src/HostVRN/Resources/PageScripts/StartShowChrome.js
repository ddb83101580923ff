// The start-show page inside the application: the site's own navigation is left out.
(function () {
    'use strict';
    const style = document.createElement('style');
    style.textContent = 'header.site-header, nav.site-nav, footer.site-footer { display: none !important; }';
    (document.head || document.documentElement).appendChild(style);
})();
