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

// New orders while a page is open: one long poll per page (GET /events?after=ID), a toast
// with a link to reload, a sound and a browser notification, each of which the operator
// can switch off. The choices stay in this browser (localStorage).
document.addEventListener("DOMContentLoaded", function () {
    if (!document.querySelector("header form.logout")) return; // not logged in
    var store = window.localStorage;
    var sound = store.getItem("velmora.sound") !== "off";
    var notices = store.getItem("velmora.notices") === "on";
    var audio = null;

    var bar = document.createElement("div");
    bar.id = "live";
    bar.setAttribute("role", "region");
    bar.setAttribute("aria-label", "新订单提醒");
    var toasts = document.createElement("div");
    toasts.id = "live-toasts";
    toasts.setAttribute("role", "status");
    toasts.setAttribute("aria-live", "polite");
    var soundButton = document.createElement("button");
    soundButton.type = "button";
    soundButton.id = "live-sound";
    var noticeButton = document.createElement("button");
    noticeButton.type = "button";
    noticeButton.id = "live-notices";
    var hint = document.createElement("span");
    hint.id = "live-hint";
    bar.append(soundButton, noticeButton, hint);
    document.querySelector("header").append(bar);
    document.body.append(toasts);

    // Where sound is not yet allowed (the browser's autoplay policy), the switch asks for
    // the click that allows it.
    function soundBlocked() { return !audio || audio.state !== "running"; }
    function showSwitches() {
        var blocked = sound && soundBlocked();
        soundButton.textContent = !sound ? "开启提示音" : blocked ? "开启提示音" : "关闭提示音";
        soundButton.setAttribute("aria-pressed", sound && !blocked ? "true" : "false");
        soundButton.classList.toggle("blocked", blocked);
        var can = "Notification" in window && window.isSecureContext;
        noticeButton.hidden = !can;
        var on = can && notices && Notification.permission === "granted";
        noticeButton.textContent = on ? "关闭桌面通知" : "开启桌面通知";
        noticeButton.setAttribute("aria-pressed", on ? "true" : "false");
        hint.textContent = can ? "" : "桌面通知需要 https 或经 127.0.0.1 隧道打开后台";
    }
    function makeAudio() {
        var Context = window.AudioContext || window.webkitAudioContext;
        if (!audio && Context) audio = new Context();
        return audio;
    }
    soundButton.addEventListener("click", function () {
        if (sound && !soundBlocked()) {
            sound = false;
        } else {
            sound = true;
            if (makeAudio()) audio.resume().then(showSwitches, showSwitches);
        }
        store.setItem("velmora.sound", sound ? "on" : "off");
        showSwitches();
    });
    noticeButton.addEventListener("click", function () {
        if (notices && Notification.permission === "granted") {
            notices = false;
            store.setItem("velmora.notices", "off");
            showSwitches();
            return;
        }
        Notification.requestPermission().then(function (p) {
            notices = p === "granted";
            store.setItem("velmora.notices", notices ? "on" : "off");
            showSwitches();
        });
    });
    if (sound) makeAudio();
    showSwitches();

    function beep() {
        if (!sound || soundBlocked()) return;
        var o = audio.createOscillator(), g = audio.createGain();
        o.frequency.value = 880;
        g.gain.value = 0.2;
        o.connect(g);
        g.connect(audio.destination);
        o.start();
        o.stop(audio.currentTime + 0.25);
    }
    function toast(order) {
        var t = document.createElement("div");
        t.className = "toast";
        t.dataset.order = order.id;
        var text = document.createElement("a");
        text.href = "/orders/" + order.id;
        text.textContent = "新订单 #" + order.id + " " + order.keyword;
        var reload = document.createElement("a");
        reload.href = "";
        reload.className = "reload";
        reload.textContent = "刷新";
        reload.addEventListener("click", function (e) { e.preventDefault(); location.reload(); });
        var close = document.createElement("button");
        close.type = "button";
        close.textContent = "关闭";
        close.addEventListener("click", function () { t.remove(); });
        t.append(text, " ", reload, " ", close);
        toasts.append(t);
        if (notices && "Notification" in window && Notification.permission === "granted")
            new Notification("新订单 #" + order.id, { body: order.keyword });
    }

    var last = -1;
    function poll() {
        var asked = Date.now();
        fetch("/events?after=" + last, { credentials: "same-origin", cache: "no-store" })
            .then(function (r) {
                if (r.status === 404 || r.status === 403) throw "gone";
                if (!r.ok) throw "later";
                return r.json();
            })
            .then(function (answer) {
                if (answer.orders.length) {
                    answer.orders.forEach(toast);
                    beep();
                }
                last = answer.last;
                // An answer at once with nothing new (a server shutting down) is not
                // asked again at once.
                setTimeout(poll, Date.now() - asked < 1000 && last >= 0 ? 2000 : 0);
            })
            .catch(function (why) { if (why !== "gone") setTimeout(poll, 5000); });
    }
    poll();
});
