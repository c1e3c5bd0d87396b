#!/usr/bin/python3
"""The operator console in a real browser: Debian's chromium, headless, through WebDriver.

Starts velmora_server with a console listener on a fresh database, takes orders through the
service's own protocol, and works them as an operator would: login, search, status and
note, history, CSV, figures, the notice edited with a preview, a picture uploaded and shown
in the console and in the showcase page (a forged one refused), the operation log, a staff
account refused an administrator's page, its session kept across a restart of the server,
wrong passwords until the login is refused, and POSTs from other pages without the token. A screenshot of each page
goes to the artefacts folder. Exit 77 (skip) only when chromium or its driver is missing.
"""
import argparse
import http.server
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import struct
import zlib

# The client's escape of a form value, shared with the other scripts that speak as a client.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from client_escape import escape  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
PASSWORD = "运营后台 password 1"
STAFF_PASSWORD = "客服的 password 2"
NOTICE = "春节期间（2月10日至17日）客服暂停，订单节后处理。"


def png(width, height, rgb):
    """A real PNG of one colour, which a browser draws."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    row = b"\0" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def fetch(url, headers=None):
    """Status, header fields and body of a GET; a 304 or 404 is an answer, not an error."""
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def free_port(host="127.0.0.1"):
    """A port below the ephemeral range that nothing holds now."""
    for _ in range(200):
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind((host, port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def post(url, body):
    req = urllib.request.Request(url, data=body.encode("ascii"), method="POST")
    req.add_header("Content-Type", "application/x-www-form-urlencoded")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read().decode("gbk")


def place_order(base, install, keyword, site, mail):
    reply = post(base + "tijiao.asp", "id=" + escape(
        "[*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]" + install + "[*]"))
    code = reply.split("[*]")[2]
    reply = post(base + "tijiao.asp", "id=" + escape(
        "[*]2[*]%s[*]%s[*]%s[*]%s[*]%s[*]" % (code, keyword, site, mail, install)))
    assert "login_ok" in reply, reply


class Check:
    def __init__(self, artefacts):
        self.artefacts = artefacts
        self.failures = []

    def __call__(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)


def wait_for(predicate, timeout=10.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def attacker_page(action, fields):
    inputs = "".join('<input type="hidden" name="%s" value="%s">' % kv for kv in fields.items())
    return ('<!DOCTYPE html><html><body><form id="f" method="post" action="%s">%s</form>'
            '<script>document.getElementById("f").submit()</script></body></html>'
            % (action, inputs)).encode()


def serve_pages(host, pages):
    """Another site: serves fixed pages by path."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = pages.get(self.path)
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((host, free_port(host)), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def live_order(driver, check, base, shot):
    """An order placed while the orders page is open shows up there without a reload, under
    the browser's default autoplay policy: where sound is blocked, the switch that allows it
    is shown, and a click (the gesture the policy asks for) turns the sound on."""
    from selenium.webdriver.common.by import By
    driver.get(driver.current_url.split("/orders")[0] + "/orders")
    driver.execute_script("window.velmoraSamePage = true;")
    switch = wait_for(lambda: driver.find_elements(By.ID, "live-sound"), 5)
    check(bool(switch), "the orders page has the sound switch")
    if not switch:
        return
    running = driver.execute_script(
        "var C = window.AudioContext; var c = new C(); var s = c.state; c.close(); return s;")
    blocked = running != "running"
    check(switch[0].text == ("开启提示音" if blocked else "关闭提示音"),
          "the sound switch says whether sound plays (%s)" % running)
    check(driver.find_element(By.ID, "live-hint").text == "" or
          "https" in driver.find_element(By.ID, "live-hint").text,
          "notifications are offered, or the hint names https and the tunnel")
    time.sleep(1)  # the page's first question (where the orders stand) is answered
    started = time.monotonic()
    place_order(base, "2026-12-24 10:00:00*44444", "实时到达的订单", "http://live.example",
                "44444@qq.com")
    toast = wait_for(lambda: [t for t in driver.find_elements(By.CSS_SELECTOR, "#live-toasts .toast")
                              if re.search(r"新订单 #\d+ 实时到达的订单", t.text)], 10)
    seconds = time.monotonic() - started
    check(bool(toast), "the new order is shown on the open page (after %.1f s)" % seconds)
    check(driver.execute_script("return window.velmoraSamePage === true;"),
          "the page was not reloaded")
    shot("13-live-order")
    if toast:
        reload = toast[0].find_element(By.CSS_SELECTOR, "a.reload")
        check(reload.text == "刷新", "the toast offers 刷新")
    console = driver.current_url.split("/orders")[0]
    driver.get(console + "/figures")
    check(wait_for(lambda: "新订单通知发送失败" in driver.page_source, 10),
          "a notice that could not be sent is marked on the figures page")
    check("TOKEN-X" not in driver.page_source, "the mark names the host, not the address")
    # Its time is the console's zone's, as every time on the page (the machine's may differ).
    import datetime
    import zoneinfo
    now = datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Shanghai"))
    hours = {(now - datetime.timedelta(minutes=m)).strftime("%Y-%m-%d %H:") for m in (0, 5)}
    mark = driver.find_element(By.ID, "notify-problems").text
    check(any(h in mark for h in hours), "the mark's time is Shanghai's: %r" % mark)
    shot("14-notice-failed")
    driver.get(console + "/orders")
    # Blocked: a click allows it, another switches it off. Allowed: off, then on again.
    for expected in (["关闭提示音", "开启提示音"] if blocked else ["开启提示音", "关闭提示音"]):
        driver.find_element(By.ID, "live-sound").click()
        check(wait_for(lambda: driver.find_element(By.ID, "live-sound").text == expected, 3),
              "a click on the sound switch makes it say %s" % expected)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--content", required=True)
    ap.add_argument("--artefacts", required=True)
    args = ap.parse_args()

    chromium, driver_exe = shutil.which("chromium"), shutil.which("chromedriver")
    try:
        from selenium import webdriver
        from selenium.common.exceptions import NoAlertPresentException, WebDriverException
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.expected_conditions import staleness_of
        from selenium.webdriver.support.ui import Select, WebDriverWait
    except ImportError:
        chromium = None
    if not chromium or not driver_exe:
        print("SKIP: chromium, chromedriver or python3-selenium missing (scripts/setup)")
        return 77

    os.makedirs(args.artefacts, exist_ok=True)
    for old in os.listdir(args.artefacts):
        if old.endswith(".png") or old.endswith(".csv"):
            os.remove(os.path.join(args.artefacts, old))
    check = Check(args.artefacts)
    work = tempfile.mkdtemp(prefix="velmora-console-")
    server = None
    driver = None
    outputs = []
    try:
        content = os.path.join(work, "content")
        shutil.copytree(args.content, content)
        db = os.path.join(work, "server.sqlite")
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads)

        def user(*words, password=None):
            return subprocess.run([args.server, "user", *words, "--db", db],
                                  input=None if password is None else password + "\n",
                                  capture_output=True, text=True, timeout=30)
        r = user("add", "boss", "--role", "admin", password="short")
        check(r.returncode != 0 and "10" in r.stderr, "a password under 10 characters is refused")
        r = user("add", "boss", "--role", "admin", password=PASSWORD)
        check(r.returncode == 0, "user add makes the administrator: " + r.stderr.strip())
        r = user("add", "amy", "--role", "staff", password=STAFF_PASSWORD)
        check(r.returncode == 0, "user add makes the staff account: " + r.stderr.strip())

        port, admin_port, down_port = free_port(), free_port(), free_port()
        base = "http://127.0.0.1:%d/m/gjc2/" % port
        console = "http://127.0.0.1:%d" % admin_port

        def start_server():
            """The server on the same ports and store, as a restart brings it back."""
            started = subprocess.Popen(
                [args.server, "serve", "--listen", "127.0.0.1:%d" % port,
                 "--admin-listen", "127.0.0.1:%d" % admin_port, "--db", db, "--content", content,
                 "--name", "测试服务器A", "--console-time-zone", "Asia/Shanghai", "--quiet",
                 # A receiver that is down: each notice fails at once, and is marked.
                 "--notify-url", "json:http://127.0.0.1:%d/hook?token=TOKEN-X" % down_port,
                 "--notify-retry", "1"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

            def up():
                try:
                    urllib.request.urlopen(console + "/login", timeout=1).read()
                    urllib.request.urlopen(base + "list.txt", timeout=1).read()
                    return True
                except OSError:
                    return started.poll() is not None
            wait_for(up, 15)
            return started

        def stop(running):
            running.terminate()
            try:
                outputs.append(running.communicate(timeout=10)[0])
            except subprocess.TimeoutExpired:
                running.kill()

        server = start_server()
        if server.poll() is not None:
            print(server.stdout.read())
            check(False, "the server started")
            return 1

        place_order(base, "2026-12-24 09:00:00*11111", "上海搬家公司", "http://banjia.example",
                    "11111@qq.com")
        place_order(base, "2026-12-24 09:05:00*22222", MARKUP, "http://x.example/?a=<b>",
                    "22222@qq.com")
        place_order(base, "2026-12-24 09:10:00*33333", "北京装修公司哪家好", "http://zx.example",
                    "33333@qq.com")

        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--lang=zh-CN", "--window-size=1440,1000",
                     "--user-data-dir=" + os.path.join(work, "profile")):
            opts.add_argument(flag)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        opts.add_experimental_option("prefs", {"download.default_directory": downloads,
                                               "download.prompt_for_download": False,
                                               "intl.accept_languages": "zh-CN"})
        service = webdriver.ChromeService(executable_path=driver_exe) if hasattr(
            webdriver, "ChromeService") else webdriver.chrome.service.Service(driver_exe)
        driver = webdriver.Chrome(service=service, options=opts)
        driver.set_page_load_timeout(20)
        driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": downloads})

        def submit(element):
            """Clicks something that loads a page, and waits for the new one."""
            page = driver.find_element(By.TAG_NAME, "html")
            element.click()

            # The old page's root is stale once the new page is in; while it is being
            # replaced the browser may instead say the node is in no document: gone too.
            def gone(_):
                try:
                    return staleness_of(page)(driver)
                except WebDriverException:
                    return True
            WebDriverWait(driver, 10).until(gone)

        def shot(name):
            # The whole page, however long.
            height = driver.execute_script("return document.documentElement.scrollHeight")
            driver.set_window_size(1440, max(700, min(int(height) + 140, 4000)))
            driver.save_screenshot(os.path.join(args.artefacts, name + ".png"))

        def no_alert(where):
            try:
                driver.switch_to.alert
                check(False, "no script ran on " + where)
            except NoAlertPresentException:
                pass

        def markup_is_text(where):
            cells = driver.find_elements(By.CSS_SELECTOR, "td")
            check(any(c.text == MARKUP for c in cells), "the markup keyword is text on " + where)
            check(not driver.find_elements(By.CSS_SELECTOR, "main img"),
                  "no image element on " + where)
            no_alert(where)

        # Login.
        driver.get(console + "/orders")
        check(driver.current_url.endswith("/login"), "a page without login leads to the login")
        shot("01-login")
        check(driver.find_element(By.CSS_SELECTOR, "label[for=username]").text == "用户名",
              "the name field has its label")

        def log_in(name, password):
            driver.find_element(By.ID, "username").clear()
            driver.find_element(By.ID, "username").send_keys(name)
            driver.find_element(By.ID, "password").send_keys(password)
            submit(driver.find_element(By.ID, "login"))
        log_in("boss", PASSWORD)
        check(driver.current_url.endswith("/orders"), "login leads to the orders")
        cookie = driver.get_cookie("velmora_console")
        check(cookie is not None and cookie.get("httpOnly") and cookie.get("sameSite") == "Strict",
              "the session cookie is HttpOnly and SameSite=Strict")
        rows = driver.find_elements(By.CSS_SELECTOR, "table.orders tbody tr")
        check(len(rows) == 3, "three orders listed")
        check(rows and "北京装修公司哪家好" in rows[0].text, "newest first")
        markup_is_text("the orders page")
        shot("02-orders")

        # Search.
        box = driver.find_element(By.NAME, "q")
        box.clear()
        box.send_keys("北京")
        submit(driver.find_element(By.ID, "search"))
        rows = driver.find_elements(By.CSS_SELECTOR, "table.orders tbody tr")
        check(len(rows) == 1 and "北京装修公司哪家好" in rows[0].text, "search finds the order")
        shot("03-search")

        # Status and note in place.
        form = rows[0].find_element(By.CSS_SELECTOR, "form.change")
        Select(form.find_element(By.NAME, "status")).select_by_visible_text("已联系")
        note = form.find_element(By.NAME, "note")
        note.clear()
        note.send_keys("已电话联系，客户下周签约")
        submit(form.find_element(By.CSS_SELECTOR, "button"))
        rows = driver.find_elements(By.CSS_SELECTOR, "table.orders tbody tr")
        check("q=" in driver.current_url and len(rows) == 1, "back on the same search: " + driver.current_url)
        form = rows[0].find_element(By.CSS_SELECTOR, "form.change")
        check(Select(form.find_element(By.NAME, "status")).first_selected_option.text == "已联系",
              "the status is changed")
        check(form.find_element(By.NAME, "note").get_attribute("value") == "已电话联系，客户下周签约",
              "the note is kept")
        check("后台 boss 127.0.0.1" in rows[0].text, "who changed it is shown")
        shot("04-changed")

        # History.
        submit(rows[0].find_element(By.LINK_TEXT, "历史"))
        history = driver.find_elements(By.CSS_SELECTOR, "table.history tbody tr")
        check(len(history) == 1 and "已联系" in history[0].text and "客户下周签约" in history[0].text,
              "the history has the change")
        shot("05-history")

        # The markup order's own page and a search for it.
        driver.get(console + "/orders?q=" + urllib.parse.quote("<img"))
        markup_is_text("the search results")
        submit(driver.find_element(By.LINK_TEXT, "历史"))
        markup_is_text("the order's page")
        shot("06-markup-order")

        # CSV of what is shown.
        driver.get(console + "/orders")
        driver.find_element(By.ID, "csv").click()
        # The browser may name the file before its bytes are in: done once no part of a
        # download is left and the file has content.
        def csv_done():
            names = os.listdir(downloads)
            if any(n.endswith(".crdownload") for n in names):
                return []
            return [n for n in names
                    if n.endswith(".csv") and os.path.getsize(os.path.join(downloads, n)) > 0]
        done = wait_for(csv_done, 30)
        data = open(os.path.join(downloads, done[0]), "rb").read() if done else b""
        check(data.startswith(b"\xef\xbb\xbf"), "the CSV starts with a byte-order mark")
        text = data.decode("utf-8-sig", "replace")
        check(text.count("\r\n") == 4, "the CSV has a header and three orders")
        check(text.startswith('"编号","下单时间","服务器"') and '"客户端地址"' in text and
              '"127.0.0.1"' in text, "the CSV holds the client's address and install id")
        check('"' + MARKUP + '"' in text and "已联系" in text, "the CSV holds the orders as typed")
        if done:
            shutil.copy(os.path.join(downloads, done[0]), os.path.join(args.artefacts, "orders.csv"))

        # Figures.
        submit(driver.find_element(By.LINK_TEXT, "统计"))
        charts = driver.find_elements(By.CSS_SELECTOR, "svg.chart")
        check(len(charts) == 7, "seven charts")
        check("每日订单（合计 3）" in driver.page_source, "the orders of the days are counted")
        check("测试服务器A" in driver.page_source, "orders by server")
        shot("07-figures")

        # Today at a glance: the three orders came in today; one of them is no longer new.
        for where in ("/figures", "/orders"):
            driver.get(console + where)
            tiles = {t.get_attribute("id"): t.text for t in
                     driver.find_elements(By.CSS_SELECTOR, "section.tiles a.tile")}
            check(tiles.get("tile-today", "").split() == ["今日订单", "3"] and
                  tiles.get("tile-new", "").split() == ["待处理", "2"] and
                  tiles.get("tile-week", "").split() == ["本周", "3"] and
                  tiles.get("tile-refused", "").startswith("今日拒绝"),
                  "the tiles on %s count today's orders: %r" % (where, tiles))
        submit(driver.find_element(By.ID, "tile-new"))
        rows = driver.find_elements(By.CSS_SELECTOR, "table.orders tbody tr")
        check(len(rows) == 2 and "status=new" in driver.current_url, "a tile lists what it counts")

        # Quick ranges, in the console's zone.
        driver.get(console + "/orders")
        submit(driver.find_element(By.ID, "range-today"))
        today = driver.execute_script(
            "return new Intl.DateTimeFormat('en-CA', {timeZone: 'Asia/Shanghai'})"
            ".format(new Date())")
        check("from=%s&to=%s" % (today, today) in driver.current_url,
              "今天 is today in Asia/Shanghai: " + driver.current_url)
        check(len(driver.find_elements(By.CSS_SELECTOR, "table.orders tbody tr")) == 3,
              "today's orders are listed")
        check("Asia/Shanghai 时间" in driver.find_element(By.CSS_SELECTOR, "p.summary").text,
              "the page names the zone of console-time-zone")
        check(driver.find_element(By.ID, "range-today").get_attribute("aria-current") == "true",
              "the chosen range is marked for a screen reader too")
        submit(driver.find_element(By.ID, "range-yesterday"))
        check(not driver.find_elements(By.CSS_SELECTOR, "table.orders tbody tr") and
              driver.find_elements(By.CSS_SELECTOR, "p.empty"), "yesterday had no orders")
        shot("07b-range-yesterday")

        # A day as people write it is read; one that is no day is told, never ignored.
        driver.get(console + "/orders")
        box = driver.find_element(By.NAME, "from")
        box.send_keys(today.replace("-", "/"))
        submit(driver.find_element(By.ID, "search"))
        check(driver.find_element(By.NAME, "from").get_attribute("value") == today and
              len(driver.find_elements(By.CSS_SELECTOR, "table.orders tbody tr")) == 3,
              "2026/1/31 reads as a day")
        # The calendar speaks Chinese whatever the browser's language, and is read out.
        driver.get(console + "/orders")
        pick = driver.find_element(By.CSS_SELECTOR, "button.pick")
        check(pick.accessible_name == "选择日期：从" and
              driver.find_element(By.NAME, "from").accessible_name == "从",
              "the calendar's button and the field are named: %r, %r"
              % (pick.accessible_name, driver.find_element(By.NAME, "from").accessible_name))
        pick.click()
        dialog = driver.find_elements(By.CSS_SELECTOR, "div.picker[role=dialog]")
        check(bool(dialog) and pick.get_attribute("aria-expanded") == "true",
              "the calendar opens as a dialog")
        heads = [h.text for h in driver.find_elements(By.CSS_SELECTOR, "div.picker th")]
        year, month = int(today[:4]), int(today[5:7])
        check(heads == list("一二三四五六日") and
              driver.find_element(By.CSS_SELECTOR, "div.picker .month").text ==
              "%d年%d月" % (year, month), "in Chinese, Monday first: %r" % heads)
        rows_at = driver.execute_script(
            "return Array.from(document.querySelectorAll('div.picker tr'))"
            ".map(function (r) { return Math.round(r.getBoundingClientRect().top); })")
        check(len(rows_at) >= 5 and rows_at == sorted(set(rows_at)),
              "the weekdays and each week a row of their own: %r" % rows_at)
        check(driver.switch_to.active_element.get_attribute("aria-current") == "date",
              "today has the focus")
        shot("07d-calendar")
        driver.find_element(By.CSS_SELECTOR, "div.picker [aria-label=上个月]").click()
        year, month = (year, month - 1) if month > 1 else (year - 1, 12)
        driver.find_element(By.CSS_SELECTOR,
                            "div.picker [aria-label='%d年%d月1日']" % (year, month)).click()
        check(driver.find_element(By.NAME, "from").get_attribute("value") ==
              "%d-%02d-01" % (year, month) and not driver.find_elements(By.CSS_SELECTOR,
                                                                         "div.picker"),
              "a day chosen fills the field and closes the calendar")
        check(driver.switch_to.active_element.get_attribute("name") == "from",
              "the focus is back in the field")
        pick.click()
        driver.switch_to.active_element.send_keys("\ue00c")  # Escape
        check(not driver.find_elements(By.CSS_SELECTOR, "div.picker"), "Escape closes it")

        for typed in ("2026-02-30", "明天下午"):
            driver.get(console + "/orders?from=" + urllib.parse.quote(typed))
            problem = driver.find_elements(By.ID, "date-problem")
            check(bool(problem) and "不是有效的日期" in problem[0].text and typed in problem[0].text
                  and not driver.find_elements(By.CSS_SELECTOR, "table.orders tbody tr"),
                  "%s is told as no date, and lists nothing" % typed)
        shot("07c-date-refused")
        driver.get(console + "/orders?from=" + urllib.parse.quote("昨天"))
        check(not driver.find_elements(By.ID, "date-problem") and
              len(driver.find_elements(By.CSS_SELECTOR, "table.orders tbody tr")) == 3,
              "昨天 reads as yesterday")

        # Content: the notice, previewed, then saved.
        submit(driver.find_element(By.LINK_TEXT, "内容"))
        area = driver.find_element(By.ID, "text")
        old = area.get_attribute("value")
        start, end = old.index("[news]") + 6, old.index("[news]", old.index("[news]") + 6)
        new = old[:start] + NOTICE + old[end:]
        driver.execute_script("arguments[0].value = arguments[1]", area, new)
        submit(driver.find_element(By.ID, "preview-button"))
        check(driver.find_element(By.ID, "pv-notice").text == NOTICE, "the preview shows the notice")
        check(driver.find_element(By.ID, "pv-title").text.startswith("百度关键词排名优化"),
              "the preview shows the title")
        check(len(driver.find_elements(By.CSS_SELECTOR, ".window .ad")) == 5,
              "the preview shows five advertising lines")
        check(len(driver.find_elements(By.CSS_SELECTOR, ".linkbutton")) == 2,
              "the preview shows two link buttons")
        on_disk = open(os.path.join(content, "list.txt"), encoding="utf-8").read()
        check(NOTICE not in on_disk, "a preview saves nothing")
        shot("08-content-preview")
        submit(driver.find_element(By.ID, "save"))
        check("已保存" in driver.find_element(By.ID, "result").text, "the save is confirmed")
        on_disk = open(os.path.join(content, "list.txt"), encoding="utf-8").read()
        check(NOTICE in on_disk, "the file is saved")

        def served():
            with urllib.request.urlopen(base + "list.txt", timeout=2) as r:
                return NOTICE in r.read().decode("gbk")
        check(wait_for(served, 3, 0.05), "the service serves the new notice")
        shot("09-content-saved")

        # A file with an error is not saved; the findings say where.
        area = driver.find_element(By.ID, "text")
        driver.execute_script("arguments[0].value = arguments[1]", area,
                              re.sub(r"\[n1\].*?\[n1\]", "[n1]联系在线客服[n1]",
                                     new.replace("[ok]", "[o k]")))
        submit(driver.find_element(By.ID, "save"))
        findings = driver.find_element(By.ID, "findings").text
        check("缺少标记 [ok]" in findings and "第" in findings and "行" in findings,
              "findings in Chinese with their line")
        check("[ok]" in open(os.path.join(content, "list.txt"), encoding="utf-8").read(),
              "the bad file is not saved")
        shot("10-content-refused")

        # A list kept in GBK: the editor says so, and a save keeps it GBK byte for byte.
        list_path = os.path.join(content, "list.txt")
        gbk = open(list_path, encoding="utf-8").read().replace("\n", "\r\n").encode("gbk")
        with open(list_path, "wb") as f:
            f.write(gbk)
        time.sleep(1.5)  # the watch takes it in
        driver.get(console + "/content?file=list.txt")
        check("编码：GBK" in driver.find_element(By.ID, "encoding").text,
              "the editor names the file's encoding")
        check(NOTICE in driver.find_element(By.ID, "text").get_attribute("value"),
              "a GBK file reads right in the editor")
        submit(driver.find_element(By.ID, "save"))
        check("已保存" in driver.find_element(By.ID, "result").text, "the GBK file is saved")
        check(open(list_path, "rb").read() == gbk, "an unchanged save keeps the GBK bytes")
        shot("10b-content-gbk")
        area = driver.find_element(By.ID, "text")
        driver.execute_script("arguments[0].value = arguments[0].value + '[wz1]笑\U0001F600[wz1]'",
                              area)
        submit(driver.find_element(By.ID, "save"))
        result = driver.find_element(By.ID, "result").text
        check("未保存" in result and "行" in result and "U+1F600" in result,
              "a character the customer's code page lacks is refused, with its line")
        check(open(list_path, "rb").read() == gbk, "the refused save leaves the file as it was")
        shot("10c-content-lost-character-refused")

        # A broken file on disk: the service keeps the last good copy, and every page says so
        # in red until the file is mended.
        with open(list_path, "wb") as f:
            f.write(gbk.replace(b"[ok]", b""))
        driver.get(console + "/orders")
        banner = lambda: driver.find_elements(By.ID, "content-problem")
        check(wait_for(lambda: (driver.refresh() or True) and bool(banner()), 5, 0.3),
              "the pages show the content's error")
        check("缺少标记 [ok]" in banner()[0].text, "the banner names the finding")
        check(wait_for(served, 1, 0.05), "the last good list is still served")
        shot("10d-content-broken-banner")
        with open(list_path, "wb") as f:
            f.write(gbk)
        check(wait_for(lambda: (driver.refresh() or True) and not banner(), 5, 0.3),
              "the banner goes once the file is mended")

        # Pictures for the showcase page: uploaded in the console, shown there and in the
        # page as the customer's client loads it; a file that only claims to be a picture is
        # refused.
        logo = os.path.join(work, "logo.png")
        with open(logo, "wb") as f:
            f.write(png(24, 16, (224, 73, 47)))
        driver.get(console + "/pictures")
        check(driver.find_element(By.TAG_NAME, "h1").text == "图片", "the pictures page opens")
        driver.find_element(By.ID, "picture-file").send_keys(logo)
        submit(driver.find_element(By.ID, "upload"))
        result = driver.find_element(By.ID, "result").text
        check("已上传 logo.png" in result and "pictures/logo.png" in result,
              "the upload is confirmed with the page's address: " + result)
        rows = driver.find_elements(By.ID, "picture-logo.png")
        check(bool(rows), "the picture is listed")
        thumb = rows[0].find_element(By.TAG_NAME, "img") if rows else None
        drawn = "return arguments[0].complete && arguments[0].naturalWidth"
        check(thumb is not None and wait_for(lambda: driver.execute_script(drawn, thumb) == 24, 5),
              "the console shows the picture")
        check(thumb is not None and "logo.png" in thumb.get_attribute("alt"),
              "the picture has an alt text")
        check(rows and "字节" in rows[0].text, "its size is shown")
        shot("10e-pictures")

        status, headers, body = fetch(base + "pictures/logo.png")
        check(status == 200 and body == open(logo, "rb").read(), "the service serves the picture")
        check(headers.get("Content-Type") == "image/png" and
              headers.get("X-Content-Type-Options") == "nosniff" and
              "max-age" in (headers.get("Cache-Control") or ""),
              "with its type, no sniffing and a cache time: %s" % dict(headers))
        status, _, body = fetch(base + "pictures/logo.png",
                                {"If-None-Match": headers.get("ETag") or "none"})
        check(status == 304 and body == b"", "a cache holding it gets 304")

        # The page names it by its relative address, and a picture that is not there.
        driver.get(console + "/content?file=pic_show.html")
        area = driver.find_element(By.ID, "text")
        page_text = area.get_attribute("value").replace(
            "<body>", '<body><img id="shown" src="pictures/logo.png" alt="案例截图">'
                      '<img src="pictures/missing.png" alt="缺少的图片">', 1)
        driver.execute_script("arguments[0].value = arguments[1]", area, page_text)
        submit(driver.find_element(By.ID, "save"))
        check("已保存" in driver.find_element(By.ID, "result").text, "the page is saved")
        findings = driver.find_element(By.ID, "findings").text
        check("pictures/missing.png" in findings and "pictures/logo.png" not in findings,
              "the check warns about the missing picture only: " + findings)
        driver.get(base + "pic_show.html")
        shown = driver.find_elements(By.ID, "shown")
        check(bool(shown) and wait_for(lambda: driver.execute_script(drawn, shown[0]) == 24, 5),
              "the showcase page shows the picture from its relative address")
        shot("10f-showcase-with-picture")

        # A page renamed .png: refused by its bytes, not stored, not served.
        evil = os.path.join(work, "evil.png")
        with open(evil, "w") as f:
            f.write("<html><script>alert(1)</script></html>")
        driver.get(console + "/pictures")
        driver.find_element(By.ID, "picture-file").send_keys(evil)
        submit(driver.find_element(By.ID, "upload"))
        refusal = driver.find_elements(By.CSS_SELECTOR, "#result[role=alert]")
        check(bool(refusal) and "未上传" in refusal[0].text and "PNG" in refusal[0].text,
              "a forged picture is refused, and told")
        check(not driver.find_elements(By.ID, "picture-evil.png") and
              not os.path.exists(os.path.join(content, "pictures", "evil.png")),
              "the forged picture is not stored")
        check(fetch(base + "pictures/evil.png")[0] == 404, "nor served")
        no_alert("the pictures page")
        shot("10g-picture-forged-refused")

        # Removed: gone from the list and from the service.
        row = driver.find_element(By.ID, "picture-logo.png")
        submit(row.find_element(By.CSS_SELECTOR, "button"))
        check("已删除 logo.png" in driver.find_element(By.ID, "result").text and
              not driver.find_elements(By.ID, "picture-logo.png"), "the picture is removed")
        check(fetch(base + "pictures/logo.png")[0] == 404, "and no longer served")
        # Every accepted change is a version: the start's file, the console's save, the GBK
        # file written on disk; not the refused file, nor bytes already kept.
        driver.get(console + "/content?file=list.txt")
        submit(driver.find_element(By.ID, "versions-link"))
        rows = driver.find_elements(By.CSS_SELECTOR, "table#versions tbody tr")
        authors = [r.find_elements(By.TAG_NAME, "td")[2].text for r in rows]
        check(authors == ["磁盘上的文件", "控制台 boss", "磁盘上的文件"],
              "the versions, newest first, with who made them: %r" % authors)
        check("测试服务器A" in driver.find_element(By.TAG_NAME, "caption").text,
              "the versions are this server's")
        headers = [h.text for h in driver.find_elements(By.CSS_SELECTOR, "table#versions th")]
        check(headers == ["编号", "时间", "修改人", "大小", "对比"], "the list has headers")
        shot("13-content-versions")
        # The first version beside the file now, then restored in one click.
        submit(rows[-1].find_element(By.LINK_TEXT, "与当前文件对比"))
        changed = [c.text for c in driver.find_elements(By.CSS_SELECTOR, "table#diff td.changed")]
        check(any(NOTICE in c for c in changed), "the difference shows the changed notice")
        check(any(c.startswith("当前：") for c in changed),
              "a screen reader hears which side a changed line is on")
        shot("14-content-version-difference")
        submit(driver.find_element(By.ID, "restore"))
        check("已恢复" in driver.find_element(By.ID, "result").text, "the restore is confirmed")
        original = open(os.path.join(args.content, "list.txt"), "rb").read()
        check(open(list_path, "rb").read() == original, "the old version is back byte for byte")
        check(wait_for(lambda: not served(), 3, 0.05), "the service serves the restored list")
        check(NOTICE not in driver.find_element(By.ID, "text").get_attribute("value"),
              "the editor shows the restored list")
        shot("15-content-version-restored")
        driver.get(console + "/content/versions?file=list.txt")
        rows = driver.find_elements(By.CSS_SELECTOR, "table#versions tbody tr")
        check(len(rows) == 4 and "控制台 boss" in rows[0].text,
              "the restore is a version by the operator")

        # The blacklist: the first order's install id blocked from its page; its code
        # requests are refused (403) at once, and served again once it is unblocked.
        def code_status(install):
            try:
                post(base + "tijiao.asp", "id=" + escape(
                    "[*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]" + install + "[*]"))
                return 200
            except urllib.error.HTTPError as e:
                return e.code
        blocked_id = "2026-12-24 09:00:00*11111"
        driver.get(console + "/orders/1")
        driver.find_element(By.ID, "block-reason").send_keys("恶意刷单")
        shot("16-order-block-form")
        submit(driver.find_element(By.ID, "block-install"))
        check(driver.current_url.split("#")[0].endswith("/blocks"), "a block leads to the list")
        rows = driver.find_elements(By.CSS_SELECTOR, "table.blocks tbody tr")
        check(len(rows) == 1 and "恶意刷单" in rows[0].text and blocked_id in rows[0].text
              and "后台 boss 127.0.0.1" in rows[0].text, "the list shows the block and who made it")
        check(code_status(blocked_id) == 403, "the blocked install id's code request is refused")
        check(code_status("2026-12-24 09:05:00*22222") == 200, "another install id is served")
        shot("17-blocked")
        submit(rows[0].find_element(By.CSS_SELECTOR, "form.unblock button"))
        check("已解除" in driver.find_element(By.CSS_SELECTOR, "table.blocks tbody tr").text,
              "the list shows the block ended")
        check(code_status(blocked_id) == 200, "once unblocked, its code request is served")

        # A phone and a desktop screen: no page wider than the phone, the navigation on one
        # line with the logout inside the bar, orders as cards, a long address wrapped.
        place_order(base, "2026-12-24 09:20:00*44444", "长地址",
                    "http://www.a-rather-long-domain-name-of-a-customer.example/path/to/a/"
                    "page/that/goes/on/and/on/index.html",
                    "a.very.long.mailbox.name.of.someone@qq.com")
        pages = ["/orders", "/orders/4", "/figures", "/content", "/content?file=pic_show.html",
                 "/content/versions?file=list.txt", "/pictures", "/blocks", "/accounts",
                 "/sessions", "/audit", "/password", "/guide/", "/login"]
        # A short label (a word or two: 订单, 今日订单, 退出登录) that wraps has more than one
        # line of boxes on the screen; a sentence may wrap between its words.
        shrink_words = """
            var bad = [];
            document.querySelectorAll('header nav a, button, label, th, h1, td a, a.tile span').forEach(
                function (e) {
                    e.childNodes.forEach(function (t) {
                        var text = t.textContent.trim();
                        if (t.nodeType !== 3 || !text || text.length > 8) return;
                        var r = document.createRange();
                        r.selectNodeContents(t);
                        var lines = new Set(Array.from(r.getClientRects()).map(
                            function (b) { return Math.round(b.top); }));
                        if (lines.size > 1) bad.push(t.textContent.trim());
                    });
                });
            return bad;"""
        for width, height, tag in ((390, 844, "phone"), (1366, 768, "desktop")):
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": width, "height": height, "deviceScaleFactor": 1,
                                    "mobile": width < 500})
            for path in pages:
                driver.get(console + path)
                wide = driver.execute_script("return document.documentElement.scrollWidth")
                check(wide <= width, "%s at %d px is %s px wide" % (path, width, wide))
                broken = driver.execute_script(shrink_words)
                check(not broken, "no label or item of %s breaks inside a word at %d px: %r"
                      % (path, width, broken))
                bar = driver.execute_script(
                    "var head = document.querySelector('header');"
                    "if (!head) return [0, true, true];"  # the guide: a document of its own
                    "var h = head.getBoundingClientRect();"
                    "var n = document.querySelector('header nav').getBoundingClientRect();"
                    "var o = document.querySelector('header form.logout');"
                    "var r = o ? o.getBoundingClientRect() : n;"
                    "return [h.height, n.top >= h.top && n.bottom <= h.bottom,"
                    " r.top >= h.top && r.bottom <= h.bottom && r.right <= innerWidth]")
                check(bar[0] <= 60 and bar[1] and bar[2],
                      "the navigation of %s is one line, the logout in the bar and in sight: %r" % (path, bar))
                name = re.sub(r"[^a-z0-9]+", "-", path.strip("/")).strip("-") or "root"
                driver.save_screenshot(os.path.join(args.artefacts,
                                                    "%s-%s.png" % (tag, name)))
            if tag == "phone":
                driver.get(console + "/orders")
                label = driver.execute_script(
                    "return getComputedStyle(document.querySelector('table.orders td.num'),"
                    " '::before').content")
                check("编号" in label, "at 390 px each card's cell names its column: " + label)
                site = driver.find_element(By.CSS_SELECTOR, "tr#o4 td.site")
                check(site.size["width"] < 390 and "<wbr>" in site.get_attribute("innerHTML"),
                      "a long address wraps at its slashes and dots")
        driver.get(console + "/figures")
        lefts = driver.execute_script(
            "return Array.from(document.querySelectorAll('div.charts figure'))"
            ".map(function (f) { return Math.round(f.getBoundingClientRect().left); })")
        check(len(set(lefts)) >= 3, "the figures fill a desktop screen, three across: %r" % lefts)
        tall = driver.execute_script("return document.documentElement.scrollHeight")
        check(tall <= 768, "the figures fit on a 1366x768 screen: %s px tall" % tall)
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # POSTs from other pages, without the token: from another site (no cookie goes
        # with them) and from another origin of the same site (the cookie goes, no token).
        order_url = console + "/orders/3"
        pages = {"/attack": attacker_page(order_url, {"status": "rejected", "note": "pwned"})}
        for host, what in (("127.0.0.2", "another site"), ("127.0.0.1", "another origin")):
            attacker = serve_pages(host, pages)
            driver.get("http://%s:%d/attack" % (host, attacker.server_address[1]))
            wait_for(lambda: driver.current_url.startswith(console), 10)
            refused = driver.find_elements(By.ID, "refused")
            check(bool(refused), "a POST from %s is refused" % what)
            shot("11-refused-" + host.replace(".", "-"))
            attacker.shutdown()
        driver.get(console + "/orders/3")
        check("pwned" not in driver.page_source and "已联系" in driver.page_source,
              "the order is unchanged")

        live_order(driver, check, base, shot)

        # The operation log: the login, the order's change and the saves, each with the
        # account and the address; filtered by kind.
        driver.get(console + "/audit")
        rows = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#audit tbody tr")]
        check(any("boss" in r and "127.0.0.1" in r and "登录" in r for r in rows),
              "the log shows the login")
        check(any("订单修改" in r and "boss" in r for r in rows), "the log shows the order change")
        check(any("内容保存" in r and "list.txt" in r for r in rows), "the log shows the save")
        Select(driver.find_element(By.ID, "f-kind")).select_by_value("content-restore")
        submit(driver.find_element(By.CSS_SELECTOR, "form.filters button"))
        rows = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#audit tbody tr")]
        check(len(rows) == 1 and "内容恢复" in rows[0] and "号版本" in rows[0],
              "the log filtered by kind: %r" % rows)
        shot("16-operation-log")

        # Sorting by a column head, both ways; texts by their bytes, as the store compares.
        driver.get(console + "/orders")
        submit(driver.find_element(By.ID, "sort-keyword"))
        keywords = [c.text for c in driver.find_elements(By.CSS_SELECTOR, "table.orders td.kw")]
        check("sort=keyword&dir=asc" in driver.current_url and
              keywords == sorted(keywords, key=lambda k: k.encode()) and len(keywords) >= 3,
              "the keyword head sorts: %r" % keywords)
        head = driver.find_element(By.ID, "sort-keyword").find_element(By.XPATH, "..")
        check(head.get_attribute("aria-sort") == "ascending", "the sorted head says so")
        submit(driver.find_element(By.ID, "sort-keyword"))
        again = [c.text for c in driver.find_elements(By.CSS_SELECTOR, "table.orders td.kw")]
        check(again == keywords[::-1], "a second click sorts the other way: %r" % again)
        shot("16b-sorted")

        # Two orders ticked and marked 已联系 at once; 全选 ticks the page.
        driver.get(console + "/orders")
        boxes = driver.find_elements(By.CSS_SELECTOR, "input[name=id][form=batch]")
        check(boxes and all(b.accessible_name.startswith("选择订单 ") for b in boxes),
              "each order's box is named for a screen reader: %r" % [b.accessible_name for b in boxes])
        every = driver.find_element(By.ID, "select-page")
        check(every.accessible_name == "全选", "the box of the page is named 全选")
        every.click()
        check(all(b.is_selected() for b in boxes), "全选 ticks every order of the page")
        every.click()
        check(not any(b.is_selected() for b in boxes), "and unticks them")
        for n in (1, 2):
            driver.find_element(By.CSS_SELECTOR, "input[aria-label='选择订单 %d']" % n).click()
        batch = driver.find_element(By.ID, "batch")
        Select(batch.find_element(By.NAME, "status")).select_by_visible_text("已联系")
        shot("16c-batch-chosen")
        submit(batch.find_element(By.CSS_SELECTOR, "button[value=status]"))
        done = driver.find_elements(By.ID, "batch-done")
        check(bool(done) and done[0].text == "已修改 2 条订单。", "the batch tells how many")
        check(all("st-contacted" in driver.find_element(By.ID, "o%d" % n).get_attribute("class")
                  for n in (1, 2)), "both orders are 已联系")
        driver.get(console + "/orders/2")
        history = driver.find_elements(By.CSS_SELECTOR, "table.history tbody tr")
        check(len(history) == 1 and "已联系" in history[-1].text, "each has its history row")

        # Assigned to the account logged in: 我的订单 lists it alone.
        driver.get(console + "/orders")
        driver.find_element(By.CSS_SELECTOR, "input[aria-label='选择订单 1']").click()
        batch = driver.find_element(By.ID, "batch")
        Select(batch.find_element(By.NAME, "assign")).select_by_value("boss")
        submit(batch.find_element(By.CSS_SELECTOR, "button[value=assign]"))
        submit(driver.find_element(By.LINK_TEXT, "我的订单"))
        rows = driver.find_elements(By.CSS_SELECTOR, "table.orders tbody tr")
        check(len(rows) == 1 and rows[0].get_attribute("id") == "o1" and "mine=1" in
              driver.current_url, "我的订单 lists the order assigned to boss")
        shot("16d-mine")

        # Hidden as junk: out of the list until asked for, then back.
        driver.get(console + "/orders")
        driver.find_element(By.CSS_SELECTOR, "input[aria-label='选择订单 2']").click()
        submit(driver.find_element(By.CSS_SELECTOR, "#batch button[value=hide]"))
        check(not driver.find_elements(By.ID, "o2"), "a hidden order leaves the list")
        submit(driver.find_element(By.ID, "with-hidden"))
        check(bool(driver.find_elements(By.ID, "o2")) and "已隐藏" in
              driver.find_element(By.ID, "o2").text, "显示隐藏的订单 shows it, marked")
        driver.find_element(By.CSS_SELECTOR, "input[aria-label='选择订单 2']").click()
        submit(driver.find_element(By.CSS_SELECTOR, "#batch button[value=show]"))
        driver.get(console + "/orders")
        check(bool(driver.find_elements(By.ID, "o2")), "取消隐藏 brings it back")

        # Logout, then the staff account: no administrator's page, a session that a restart
        # of the server keeps.
        driver.get(console + "/orders")
        submit(driver.find_element(By.CSS_SELECTOR, "form.logout button"))
        check(driver.current_url.endswith("/login"), "logout leads to the login")
        driver.get(console + "/orders")
        check(driver.current_url.endswith("/login"), "after logout the pages need a login")
        log_in("amy", STAFF_PASSWORD)
        check(driver.current_url.endswith("/orders"), "the staff account logs in")
        nav = driver.find_element(By.TAG_NAME, "nav").text
        check("amy" in nav and "修改密码" in nav and "内容" not in nav and "账户" not in nav,
              "the staff navigation shows its pages only: %r" % nav)
        driver.get(console + "/content")
        check("仅管理员可用" in driver.find_element(By.ID, "refused").text,
              "the staff account is refused the content page")
        shot("17-staff-refused")
        stop(server)
        server = start_server()
        driver.get(console + "/orders")
        check(driver.current_url.endswith("/orders") and "amy" in
              driver.find_element(By.ID, "who").text, "the session survives a restart")
        submit(driver.find_element(By.CSS_SELECTOR, "form.logout button"))
        amy_device = "velmora_device_" + "amy".encode().hex()
        device = [c for c in driver.get_cookies() if c["name"] == amy_device]
        check(len(device) == 1 and device[0].get("httpOnly"),
              "the browser keeps its device cookie after logout, out of scripts' reach")
        driver.delete_all_cookies()

        # Wrong passwords until refused, from a browser nobody logged in with.
        messages = []
        for _ in range(6):
            log_in("amy", "wrong password")
            messages.append(driver.find_element(By.ID, "login-error").text)
        check("密码错误" in messages[0], "a wrong password is told")
        check("次数过多" in messages[-1], "wrong passwords end in a refusal")
        log_in("amy", STAFF_PASSWORD)
        check(driver.current_url.endswith("/login"), "even the right password is refused then")
        check("曾经登录过的浏览器" in driver.find_element(By.ID, "login-error").text,
              "the refusal names the time and the way in: " +
              driver.find_element(By.ID, "login-error").text)
        shot("12-login-refused")
        # The browser that logged in before gets in all the same.
        if device:
            driver.add_cookie({k: device[0][k] for k in ("name", "value", "path", "httpOnly")})
            log_in("amy", STAFF_PASSWORD)
            check(driver.current_url.endswith("/orders"),
                  "a browser that logged in before gets in while the address is locked")
    finally:
        if driver:
            driver.quit()
        if server:
            stop(server)
        output = "".join(outputs)
        shutil.rmtree(work, ignore_errors=True)
    # Each console save is one line with its file and its author: the list's three (the
    # notice, the GBK list, the restore), the showcase page's, the picture's upload and
    # removal.
    saves = [l for l in output.splitlines() if "content saved in" in l]
    named = [l.split(" (", 1)[1].split(" by ", 1)[0] for l in saves if " (" in l]
    check(sorted(named) == sorted(["list.txt"] * 3 + ["pic_show.html"] + ["pictures/logo.png"] * 2)
          and all("by the console account boss at 127.0.0.1)" in l for l in saves),
          "each console save is one log line naming the file and the operator: %r" % saves)
    if check.failures:
        print("%d checks failed" % len(check.failures))
        return 1
    print("all checks passed; screenshots in " + args.artefacts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
