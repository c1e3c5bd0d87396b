// The console works without this file; it only saves a click or two.
"use strict";
document.addEventListener("DOMContentLoaded", function () {
    // A filter chosen from a list applies at once.
    document.querySelectorAll("form.filters select, form.filters input[type=checkbox]")
        .forEach(function (s) {
            s.addEventListener("change", function () { s.form.submit(); });
        });
    // 全选 ticks every order of the page; it shows whether they all are.
    var page = document.getElementById("select-page");
    var boxes = document.querySelectorAll("input[name=id][form=batch]");
    if (page) {
        page.addEventListener("change", function () {
            boxes.forEach(function (b) { b.checked = page.checked; });
        });
        boxes.forEach(function (b) {
            b.addEventListener("change", function () {
                page.checked = Array.prototype.every.call(boxes, function (x) { return x.checked; });
            });
        });
    }
    // A calendar for the day fields that speaks Chinese whatever the browser's language
    // (an <input type=date> follows the browser's): a button beside each field opens a
    // month of day buttons, each named in full for a screen reader.
    var weekdays = ["一", "二", "三", "四", "五", "六", "日"];
    function iso(d) {
        function two(n) { return (n < 10 ? "0" : "") + n; }
        return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate());
    }
    function parsed(text) {
        var m = /^(\d{4})\D(\d{1,2})\D(\d{1,2})/.exec(text || "");
        return m ? new Date(+m[1], +m[2] - 1, +m[3]) : null;
    }
    function el(tag, cls, text) {
        var e = document.createElement(tag);
        if (cls) e.className = cls;
        if (text) e.textContent = text;
        return e;
    }
    document.querySelectorAll("input.date").forEach(function (input) {
        var open = el("button", "pick", "日历");
        open.type = "button";
        open.setAttribute("aria-label", "选择日期：" + (input.name === "to" ? "到" : "从"));
        open.setAttribute("aria-haspopup", "dialog");
        open.setAttribute("aria-expanded", "false");
        var box = null;
        function close(back) {
            if (box) box.remove();
            box = null;
            open.setAttribute("aria-expanded", "false");
            if (back) input.focus();
        }
        function show(month) {
            if (box) box.remove();
            box = el("div", "picker");
            box.setAttribute("role", "dialog");
            box.setAttribute("aria-label", "选择日期");
            var head = el("div", "head");
            var prev = el("button", "", "‹");
            prev.type = "button";
            prev.setAttribute("aria-label", "上个月");
            var next = el("button", "", "›");
            next.type = "button";
            next.setAttribute("aria-label", "下个月");
            var caption = el("span", "month",
                             month.getFullYear() + "年" + (month.getMonth() + 1) + "月");
            caption.setAttribute("aria-live", "polite");
            function turn(by, label) {
                return function () {
                    show(new Date(month.getFullYear(), month.getMonth() + by, 1));
                    box.querySelector("[aria-label=" + label + "]").focus();
                };
            }
            prev.onclick = turn(-1, "上个月");
            next.onclick = turn(1, "下个月");
            head.append(prev, caption, next);
            var grid = el("table", "month-grid");
            var row = el("tr");
            weekdays.forEach(function (w) {
                var th = el("th", "", w);
                th.setAttribute("abbr", "星期" + w);
                row.append(th);
            });
            grid.append(row);
            // Today in the console's zone, which the page names; the browser's may differ.
            var chosen = parsed(input.value), today = input.dataset.today || iso(new Date());
            var day = new Date(month.getFullYear(), month.getMonth(), 1);
            row = el("tr");
            for (var i = 0; i < (day.getDay() + 6) % 7; ++i) row.append(el("td"));
            for (; day.getMonth() === month.getMonth(); day.setDate(day.getDate() + 1)) {
                var b = el("button", "", String(day.getDate()));
                b.type = "button";
                b.value = iso(day);
                b.setAttribute("aria-label", day.getFullYear() + "年" + (day.getMonth() + 1) +
                               "月" + day.getDate() + "日");
                if (b.value === today) b.setAttribute("aria-current", "date");
                if (chosen && b.value === iso(chosen)) b.setAttribute("aria-pressed", "true");
                b.onclick = function () { input.value = this.value; close(true); };
                var td = el("td");
                td.append(b);
                row.append(td);
                if (row.children.length === 7) { grid.append(row); row = el("tr"); }
            }
            if (row.children.length) grid.append(row);
            box.append(head, grid);
            box.addEventListener("keydown", function (e) {
                if (e.key === "Escape") close(true);
            });
            open.after(box);
            open.setAttribute("aria-expanded", "true");
        }
        open.onclick = function () {
            if (box) return close(true);
            var d = parsed(input.value) || parsed(input.dataset.today) || new Date();
            show(new Date(d.getFullYear(), d.getMonth(), 1));
            var first = box.querySelector("[aria-pressed=true]") ||
                        box.querySelector("[aria-current=date]") || box.querySelector("td button");
            first.focus();
        };
        // Beside the field's label, not in it: the label names the field alone.
        (input.closest("label") || input).after(open);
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
