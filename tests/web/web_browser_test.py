#!/usr/bin/env python3
"""The users' web page of rfsd in a real browser (headless chromium through
chromedriver): sign in, the file list with a hostile name shown as text,
a download whose bytes are the file's, a restore that another machine then
reads through roam, a wrong password and the throttle after it, a forged
request from another origin refused, and sign out.

Runs a real rfsd on a free port with a data folder of its own and two
machines of roam with their own HOME. Leaves a screenshot of the file list
and rfsd's log in --out. Exits 77 (skipped) only when chromium or
chromedriver is not installed.
"""
import argparse
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
WAIT_S = 60  # generous: the machine may be busy
USER, OTHER = 1001, 2002
PASSWORD, OTHER_PASSWORD = "pass word+1", "other secret"
APP = "1001"
HOSTILE_NAMES = [
    "<script>document.title='pwned'",
    "<img src=x onerror=\"document.title='pwned'\"> & \"quoted\"",
]
FIRST = b"first words\n"
SECOND = b"second words, longer\n"
BINARY = bytes(range(256)) * 16


def fail(message):
    raise AssertionError(message)


class Rfsd:
    """rfsd serving on a free loopback port, users added through its command line."""

    def __init__(self, binary, folder):
        self.binary, self.data = binary, os.path.join(folder, "rfsd-data")
        self.log_path = os.path.join(folder, "rfsd.log")
        self.process = None
        self.port = 0

    def add_user(self, uin, password):
        subprocess.run([self.binary, "init", "--data-dir", self.data], check=True, capture_output=True, timeout=WAIT_S)
        subprocess.run([self.binary, "user", "add", str(uin), "--data-dir", self.data],
                       input=(password + "\n").encode(), check=True, capture_output=True, timeout=WAIT_S)

    def start(self):
        self.log = open(self.log_path, "wb")
        # A back-off far longer than the steps between a wrong password and
        # the right one, however busy the machine (no other step signs in
        # that user again).
        self.process = subprocess.Popen([self.binary, "serve", "--port", "0", "--data-dir", self.data,
                                         "--auth-backoff-ms", str(WAIT_S * 10 * 1000)],
                                        stdout=subprocess.PIPE, stderr=self.log)
        line = self.process.stdout.readline().decode()
        if not line.startswith("listening on "):
            fail("rfsd did not start: %r" % line)
        self.port = int(line.rsplit(":", 1)[1])

    def stop(self):
        """SIGTERM; True when rfsd ended cleanly (a sanitizer's finding would fail it)."""
        if not self.process:
            return True
        self.process.terminate()
        code = self.process.wait(timeout=WAIT_S)
        self.log.close()
        self.process = None
        return code == 0


class Machine:
    """One machine of the user: roam with a HOME of its own, no running host."""

    def __init__(self, roam, folder, name, port):
        self.roam = roam
        home = os.path.join(folder, name)
        os.makedirs(home)
        password_file = os.path.join(home, "password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write(PASSWORD + "\n")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "Zelto"))}
        self.env.update(HOME=home, ZeltoUin=str(USER), ZeltoPasswordFile=password_file,
                        ZeltoStoreHost="127.0.0.1:%d" % port)

    def run(self, *args, data=None):
        done = subprocess.run([self.roam, *args], input=data, env=self.env, capture_output=True, timeout=WAIT_S * 2)
        if done.returncode != 0:
            fail("roam %s: exit %d: %s" % (" ".join(args), done.returncode, done.stderr.decode(errors="replace")))
        return done.stdout

    def put(self, path, data):
        self.run("put", "--app", APP, path, data=data)

    def get(self, path):
        return self.run("get", "--app", APP, path)


class ForeignSite:
    """A page on another origin (another port) whose form posts to rfsd at once."""

    def __init__(self, target):
        page = ("<!DOCTYPE html><html><body><form id=\"f\" method=\"post\" action=\"%s\">"
                "<input name=\"dir\" value=\"/%s/notes/\"><input name=\"name\" value=\"today.txt\">"
                "<input name=\"version\" value=\"1\"><input name=\"token\" value=\"guessed\"></form>"
                "<script>document.getElementById('f').submit()</script></body></html>" % (target, APP)).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def start_browser(folder, downloads):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking",
                     "--window-size=1100,900", "--user-data-dir=" + os.path.join(folder, "profile")):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(WAIT_S)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return driver


class Page:
    """The browser on the page, with waits for what each step expects."""

    def __init__(self, driver, base):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        self.driver, self.base, self.By, self.Wait = driver, base, By, WebDriverWait

    def open(self, path):
        self.driver.get(self.base + path)

    def wait_for(self, css):
        return self.Wait(self.driver, WAIT_S).until(lambda d: d.find_element(self.By.CSS_SELECTOR, css))

    def all(self, css):
        return self.driver.find_elements(self.By.CSS_SELECTOR, css)

    def heading(self):
        return self.wait_for("h1").text

    def sign_in(self, uin, password):
        self.open("/web/")
        self.wait_for("#uin").clear()
        self.wait_for("#uin").send_keys(str(uin))
        self.wait_for("#password").send_keys(password)
        old = self.wait_for("#signin")
        old.click()
        self.Wait(self.driver, WAIT_S).until(lambda d: self.stale(old))

    def stale(self, element):
        from selenium.common.exceptions import StaleElementReferenceException
        try:
            element.tag_name
            return False
        except StaleElementReferenceException:
            return True

    def message(self):
        return self.wait_for("#message").text


def wait_for_file(path):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
            with open(path, "rb") as got:
                return got.read()
        time.sleep(0.05)
    fail("no download at " + path)


def check(condition, message):
    if not condition:
        fail(message)
    print("ok:", message)


def run(args, folder):
    rfsd = Rfsd(args.rfsd, folder)
    rfsd.add_user(USER, PASSWORD)
    rfsd.add_user(OTHER, OTHER_PASSWORD)
    rfsd.start()
    base = "http://127.0.0.1:%d" % rfsd.port
    machine_a = Machine(args.roam, folder, "machine-a", rfsd.port)
    machine_a.put("/notes/today.txt", FIRST)
    machine_a.put("/notes/today.txt", SECOND)
    machine_a.put("/bin/all.bin", BINARY)
    for name in HOSTILE_NAMES:
        machine_a.put("/notes/" + name, b"hostile\n")
    print("machine A wrote the files through roam")

    downloads = os.path.join(folder, "downloads")
    os.makedirs(downloads)
    driver = start_browser(folder, downloads)
    foreign = None
    try:
        page = Page(driver, base)
        # A wrong password, then the right one while the user backs off.
        page.sign_in(OTHER, "wrong")
        check(page.message() == "Wrong user number or password.", "a wrong password is refused")
        page.sign_in(OTHER, OTHER_PASSWORD)
        check("try again in" in page.message(), "the right password right after is turned away by the throttle")

        page.sign_in(USER, PASSWORD)
        check(page.heading() == "Your cloud files", "signed in")
        check(page.wait_for("#who").text == "user %d" % USER, "the page names the user")
        check(" of 1.0 GiB (" in page.wait_for("#usage-bytes").text, "usage against the quota shown")
        page.wait_for("a.app").click()
        check(page.heading() == "Application " + APP, "the application's page")
        names = [link.text for link in page.all("#tree a.name")]
        for name in HOSTILE_NAMES:
            check(name in names, "the name %r shows as text" % name)
        check(sorted(names) == sorted(["today.txt", "all.bin"] + HOSTILE_NAMES), "every file is listed: %r" % names)
        check(not page.all("main img") and not page.all("script"), "no element came from a name")
        check("pwned" not in driver.title, "no script of a name ran")
        sizes = {link.text: link.find_element(page.By.XPATH, "following-sibling::span[@class='size']")
                 .get_attribute("data-bytes") for link in page.all("#tree a.name")}
        check(sizes["all.bin"] == str(len(BINARY)) and sizes["today.txt"] == str(len(SECOND)), "sizes listed")
        os.makedirs(args.out, exist_ok=True)
        screenshot = os.path.join(args.out, "file-list.png")
        driver.save_screenshot(screenshot)
        print("screenshot of the file list:", screenshot)

        row = [link for link in page.all("#tree a.name") if link.text == "all.bin"][0]
        row.find_element(page.By.XPATH, "following-sibling::a[@class='download']").click()
        check(wait_for_file(os.path.join(downloads, "all.bin")) == BINARY, "the download has the file's bytes")

        [link for link in page.all("#tree a.name") if link.text == "today.txt"][0].click()
        page.wait_for("#versions")
        check(page.wait_for("#version-2").text.startswith("2 (current)"), "the versions are listed")
        page.wait_for("#version-1 button.restore").click()
        check("Version 1 is the current content again" in page.wait_for("#notice").text, "version 1 restored")
        check(page.wait_for("#version-3").text.startswith("3 (current)"), "the restore is a new version")
        machine_b = Machine(args.roam, folder, "machine-b", rfsd.port)
        check(machine_b.get("/notes/today.txt") == FIRST, "another machine reads the restored bytes through roam")

        # A form on another origin posts a restore with the user's cookie.
        foreign = ForeignSite(base + "/web/restore")
        driver.get(foreign.url)
        page.Wait(driver, WAIT_S).until(lambda d: d.current_url.startswith(base + "/web/restore"))
        check(page.heading() == "Refused", "a request from another origin is refused")
        page.open("/web/file?dir=%%2F%s%%2Fnotes%%2F&name=today.txt" % APP)
        check(page.wait_for("#versions") and not page.all("#version-4"), "the forged restore changed nothing")

        page.wait_for("#signout").click()
        page.wait_for("#uin")
        page.open("/web/app?name=" + APP)
        check(page.heading() == "Sign in", "after sign out the files need a sign-in")
    finally:
        if foreign:
            foreign.close()
        driver.quit()
        stopped = rfsd.stop()
        os.makedirs(args.out, exist_ok=True)
        shutil.copy(rfsd.log_path, os.path.join(args.out, "rfsd.log"))
        print("rfsd's log:", os.path.join(args.out, "rfsd.log"))
    check(stopped, "rfsd stopped cleanly")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rfsd", required=True)
    parser.add_argument("--roam", required=True)
    parser.add_argument("--out", required=True, help="folder for the screenshot and the log")
    args = parser.parse_args()
    missing = [tool for tool in ("chromium", "chromedriver") if not shutil.which(tool)]
    if missing:
        print("SKIPPED: %s not installed (Debian: apt-get install chromium chromium-driver python3-selenium)"
              % " and ".join(missing))
        return SKIPPED
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="web-browser-test-") as folder:
        run(args, folder)
    print("passed in %.1f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
