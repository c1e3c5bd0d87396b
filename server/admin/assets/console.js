// The console works without this file; it only saves a click or two.
"use strict";
document.addEventListener("DOMContentLoaded", function () {
    // A filter chosen from a list applies at once.
    document.querySelectorAll("form.filters select").forEach(function (s) {
        s.addEventListener("change", function () { s.form.submit(); });
    });
    // A row whose status or note was changed and not saved stands out.
    document.querySelectorAll("form.change").forEach(function (f) {
        f.addEventListener("input", function () { f.classList.add("pending"); });
    });
});
