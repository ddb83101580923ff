// The device pickers of the service's call pages, for the scripts that connect them.
var hostVRNDevicePicking = (function () {
    'use strict';
    function visible(element) {
        return !!element && element.getClientRects().length > 0 && !element.disabled;
    }
    // "Default - Desk Mic (Built-in)" names the same device as "desk mic".
    function normalised(name) {
        return String(name)
            .replace(/^default - /i, '')
            .replace(/ \(built-in\)$/i, '')
            .trim()
            .toLowerCase();
    }
    function choose(pickerID, name) {
        if (!name) return;
        const picker = document.getElementById(pickerID);
        if (!picker || picker.disabled) return;
        const wanted = normalised(name);
        const option = Array.from(picker.options).find((o) => normalised(o.text) === wanted);
        if (!option) throw new Error('Selected device is unavailable: ' + name);
        picker.value = option.value;
        picker.dispatchEvent(new Event('change', { bubbles: true }));
    }
    return { visible, choose };
})();
