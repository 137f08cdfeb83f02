#!/usr/bin/env python3
"""The inspector page of `korvane serve`, in a real headless Chromium.

    inspector_browser.py KORVANE                      the test
    inspector_browser.py KORVANE --screenshot DIR     docs/inspector*.png from the demo's data

The test opens the page of a fresh service, then (the page already showing) the agent sends a
writeMobileEPVInfo with two JPEG pictures and a video, a device logs in, and a request is
refused. The page must show them without a reload: the record with its values beside their
elements, the thumbnails decoded by the browser (naturalWidth > 0), the video as a download, a
value holding <script> as text, the refusal with its code and its kept raw bytes, the live
session. A refusal from a device with no session must be listed under the device its body names;
the search, the filters kept in the address (a reload and a shared link), the export of the list
shown as JSON lines and of one record as JSON, the full date and time and the indented envelope
are used as an integrator would. It also checks the page's answers over HTTP: the Content-Security-Policy, the
loopback-only Host check, and that the page is read-only.
"""
import json
import os
import struct
import shutil
import subprocess
import sys
import tempfile
import re
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.support.ui import WebDriverWait

DEVICE = "3201050001"
SCRIPT_VALUE = '<script>window.injected = 1</script>苏A·12345'


class Serve:
    """korvane serve on a free loopback port, stopped on exit."""

    def __init__(self, korvane, store, *extra):
        self.process = subprocess.Popen([korvane, "serve", "--listen", "127.0.0.1:0", "--store", store, *extra],
                                        stdout=subprocess.PIPE, text=True)
        self.url = self.process.stdout.readline().split()[-1]

    def close(self):
        self.process.terminate()
        self.process.wait(30)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for argument in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--user-data-dir=" + profile, "--window-size=1366,860", "--lang=en-US"]:
        options.add_argument(argument)
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=DriverService(driver_path), options=options)


def http(url, method="GET", headers=None, body=None):
    """(status, headers, body) of one request; HTTP errors are answers too."""
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def samples(korvane, folder):
    """Two JPEG pictures and a short video, made by the demo (which runs its own service)."""
    subprocess.run([korvane, "demo", "--dir", folder], check=True, capture_output=True)
    base = os.path.join(folder, "samples")
    return os.path.join(base, "pass-1.jpg"), os.path.join(base, "pass-2.jpg"), os.path.join(base, "clip.avi")


def send_record(korvane, url, pictures, video, changed=None):
    values = {
        "lpszDeviceId": DEVICE, "lpszVehicleId": "20261216083000001", "lpszDeviceType": "1",
        "lpszDirectionId": "01", "lpszDirectionName": "由南向北", "lpszDriveWayId": "2",
        "lpszLicense": SCRIPT_VALUE, "lpszLicenseType": "02", "lpszPassDateTime": "2026-12-16 08:30:00",
        "lpszRedLightBeginTime": "2026-12-16 08:29:48", "lpszRedLightLast": "12", "lSpeed": "92",
        "lLargeLimitSpeed": "60", "lMiniLimitSpeed": "80", "lpszViolationType": "1303",
        "lpszViolationType2": "", "lCarLength": "468", "lpszLicenseColor": "2", "lpszCarType": "02",
        "lpszPicLocalPath1": pictures[0], "lpszPicLocalPath2": pictures[1], "lpszPicLocalPath3": "",
        "lpszPicLocalPath4": "", "lpszPicLocalPath5": "", "lpszPicLocalPath6": "",
        "lpszVideoLocalPath1": video, "lpszPicRemotePath": "", "lpszViolate": "1", "lpszSendType": "0",
        "lpszVioPlaceName": "中山路 & 北京路 <路口>",
    }
    values.update(changed or {})
    words = ["%s=%s" % item for item in values.items()]
    result = subprocess.run([korvane, "call", "writeMobileEPVInfo", *words, "--device", DEVICE,
                             "--endpoint", url], capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout.strip() == "0000^OK", result.stdout + result.stderr
    return values


def wait_for(driver, what, condition, seconds=30):
    """condition(driver)'s first true value; the list is redrawn as requests arrive, so an
    element may go stale while it is looked at: that is tried again."""
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.2,
                             ignored_exceptions=[StaleElementReferenceException]).until(condition)
    except TimeoutException as error:
        raise AssertionError("the page did not show %s in %d s; its console: %s; its rows: %s"
                             % (what, seconds, driver.get_log("browser"), rows_of(driver))) from error


def rows_of(driver):
    """The list as shown: [class, [cell texts]] per row, read at once."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#requests tbody tr'))"
        ".map(r => [r.className, Array.from(r.cells).map(c => c.innerText)])")


def row_of(driver, operation, css_class=None):
    for row in driver.find_elements(By.CSS_SELECTOR, "#requests tbody tr"):
        cells = row.find_elements(By.TAG_NAME, "td")
        if len(cells) == 8 and cells[4].text == operation and (css_class is None or css_class in row.get_attribute("class")):
            return row
    return None


def cells_of(driver, operation, css_class=None):
    for classes, cells in rows_of(driver):
        if len(cells) == 8 and cells[4] == operation and (css_class is None or css_class in classes.split()):
            return cells
    return None


def shown_operations(driver):
    return [row[1][4] for row in rows_of(driver)]


def search(driver, text):
    box = driver.find_element(By.ID, "filter-text")
    box.clear()
    if text:
        box.send_keys(text)


def address_filters(driver):
    return urllib.parse.parse_qs(urllib.parse.urlparse(driver.current_url).query)


def downloaded(folder, name):
    """The file once the browser has finished saving it."""
    path = os.path.join(folder, name)
    if os.path.exists(path) and not any(f.endswith(".crdownload") for f in os.listdir(folder)):
        return path
    return None


def test(korvane):
    work = tempfile.mkdtemp(prefix="korvane-inspector-")
    serve = driver = None
    try:
        pictures_video = samples(korvane, os.path.join(work, "demo"))
        serve = Serve(korvane, os.path.join(work, "store"))
        url = serve.url
        # The browser in a zone eight hours off UTC, where a time shown in the browser's zone
        # would differ from the service's.
        os.environ["TZ"] = "Asia/Shanghai"
        driver = browser(os.path.join(work, "profile"))
        driver.set_page_load_timeout(60)
        driver.get(url)
        wait_for(driver, "that it is live", lambda d: d.find_element(By.ID, "live").text == "live")
        assert driver.find_element(By.ID, "no-requests").is_displayed()

        # While the page is open: a record with two pictures and a video, a login that stays,
        # and a request the service refuses.
        values = send_record(korvane, url, pictures_video[:2], pictures_video[2])
        login = subprocess.run([korvane, "call", "InitTrans", "lpszDeviceId=3201050099",
                                "lpszDeviceKey=" + subprocess.run([korvane, "key", "encode", url], check=True,
                                                                   capture_output=True, text=True).stdout.strip()],
                               capture_output=True, text=True)
        assert login.stdout.startswith("0000^"), login.stdout + login.stderr
        bad = ('<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
               '<SOAP-ENV:Body><queryLimitSpeed><sid>1</sid><strDevice>x</strDevice></queryLimitSpeed>'
               '</SOAP-ENV:Body></SOAP-ENV:Envelope>').encode()
        status, _, reply = http(url, "POST", {"Content-Type": "text/xml", "SOAPAction": '"uri:queryLimitSpeed"'}, bad)
        assert status == 200 and b"E011^" in reply, reply

        # The list, updated without a reload: newest first, the refusal marked with its code.
        cells = wait_for(driver, "the record", lambda d: cells_of(d, "writeMobileEPVInfo"))
        rejected_cells = wait_for(driver, "the refusal", lambda d: cells_of(d, "QueryLimitSpeed", "rejected"))
        assert cells[1].startswith("127.0.0.1:"), cells
        assert cells[2] == DEVICE and cells[3].startswith("***") and cells[6] == "200", cells
        assert cells[7].replace(" ", "") == "0000OK", cells
        assert rejected_cells[7].startswith("E011") and "<strDevice>" in rejected_cells[7], rejected_cells
        operations = [row[1][4] for row in rows_of(driver)]
        assert operations == ["QueryLimitSpeed", "InitTrans", "CloseTrans", "writeMobileEPVInfo", "InitTrans"], operations
        raw_link = wait_for(driver, "the raw bytes link", lambda d: d.find_element(
            By.CSS_SELECTOR, "#requests tr.rejected a[download]").get_attribute("href"))
        status, headers, raw = http(raw_link)
        # As received, the session element's content masked byte for byte.
        masked = bad.replace(b"<sid>1</sid>", b"<sid>*</sid>")
        assert status == 200 and raw.startswith(b"POST / HTTP/1.1\r\n") and raw.endswith(masked), raw[:200]
        assert "attachment" in headers["Content-Disposition"], headers

        # The live session of the device that stayed logged in.
        wait_for(driver, "the live session",
                 lambda d: "3201050099" in [c.text for c in d.find_elements(By.CSS_SELECTOR, "#sessions td")])

        # Filters: by device, and rejected only.
        driver.find_element(By.CSS_SELECTOR, "#filter-result option[value=rejected]").click()
        shown = [row[1][4] for row in rows_of(driver)]
        assert shown == ["QueryLimitSpeed"], shown
        driver.find_element(By.CSS_SELECTOR, "#filter-result option[value='']").click()
        driver.find_element(By.CSS_SELECTOR, "#filter-device option[value='%s']" % DEVICE).click()
        shown = [row[1][4] for row in rows_of(driver)]
        assert shown == ["CloseTrans", "writeMobileEPVInfo", "InitTrans"], shown

        # A refusal from the device while it has no session, its id only in the body: listed
        # under that device, marked as such, and so shown by the device's filter.
        named = ('<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
                 '<SOAP-ENV:Body><writeDeviceStatus><sid>7</sid><strDeviceId>%s</strDeviceId></writeDeviceStatus>'
                 '</SOAP-ENV:Body></SOAP-ENV:Envelope>' % DEVICE).encode()
        status, _, reply = http(url, "POST", {"Content-Type": "text/xml", "SOAPAction": '"uri:writeDeviceStatus"'}, named)
        assert status == 200 and b"E011^" in reply, reply
        named_cells = wait_for(driver, "the refusal under its device", lambda d: cells_of(d, "WriteDeviceStatus", "rejected"))
        assert named_cells[2].startswith(DEVICE) and "named in the body, not logged in" in named_cells[2], named_cells
        assert shown_operations(driver) == ["WriteDeviceStatus", "CloseTrans", "writeMobileEPVInfo", "InitTrans"]
        # The full date and time, to the millisecond, with its zone.
        assert all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC", row[1][0]) for row in rows_of(driver)), rows_of(driver)

        # Search: any case, every word, over operation, device, values and result.
        for text, expected in [("由南向北", ["writeMobileEPVInfo"]),               # a value received
                               ("e011", ["WriteDeviceStatus"]),                 # the result's code
                               ("closetrans", ["CloseTrans"]),                  # the operation
                               ("initTRANS " + DEVICE, ["InitTrans"]),          # two words, both needed
                               ("<路口>", ["writeMobileEPVInfo"]),               # markup in a value is text
                               ("nothing-like-this", [])]:
            search(driver, text)
            assert shown_operations(driver) == expected, (text, shown_operations(driver))
        search(driver, "0000^")
        assert shown_operations(driver) == ["CloseTrans", "writeMobileEPVInfo", "InitTrans"], shown_operations(driver)
        # The filters and the search are in the address; a reload keeps them.
        assert address_filters(driver) == {"device": [DEVICE], "q": ["0000^"]}, driver.current_url
        driver.refresh()
        wait_for(driver, "the list after a reload", lambda d: len(rows_of(d)) == 3)
        assert shown_operations(driver) == ["CloseTrans", "writeMobileEPVInfo", "InitTrans"], shown_operations(driver)
        assert driver.find_element(By.ID, "filter-text").get_attribute("value") == "0000^"
        assert driver.find_element(By.ID, "filter-device").get_attribute("value") == DEVICE
        # A link shares them, a device or code not yet seen by the page included.
        for query, expected in [("?operation=InitTrans&result=accepted", ["InitTrans", "InitTrans"]),
                                ("?result=code:E011", ["WriteDeviceStatus", "QueryLimitSpeed"]),
                                ("?device=3201050099", ["InitTrans"]),
                                ("?q=%3Cstrdevice%3E", ["QueryLimitSpeed"])]:
            driver.get(url + query)
            wait_for(driver, "the list of " + query, lambda d: shown_operations(d) == expected)
            assert urllib.parse.urlparse(driver.current_url).query == query[1:], driver.current_url

        # Export of the list shown, oldest first, one JSON object a line.
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads)
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        driver.get(url + "?device=" + DEVICE)
        wait_for(driver, "the device's requests", lambda d: len(rows_of(d)) == 4)
        driver.find_element(By.ID, "export-list").click()
        with open(wait_for(driver, "the exported list", lambda d: downloaded(downloads, "korvane-requests.jsonl")),
                  encoding="utf-8") as exported:
            lines = [json.loads(line) for line in exported.read().splitlines()]
        assert [e["operation"] for e in lines] == ["InitTrans", "writeMobileEPVInfo", "CloseTrans", "WriteDeviceStatus"], lines
        assert all(e["device"] == DEVICE for e in lines), lines
        assert lines[-1]["device_named"] and lines[-1]["code"] == "E011" and not lines[1]["device_named"], lines
        assert SCRIPT_VALUE in lines[1]["values"] and "***" not in json.dumps(lines[1]["values"]), lines[1]

        # The record's page: values beside elements, pictures decoded, the video to download.
        wait_for(driver, "the record's row", lambda d: row_of(d, "writeMobileEPVInfo")).click()
        wait_for(driver, "the values", lambda d: len(d.find_elements(By.CSS_SELECTOR, "#values tbody tr")) == 46)
        table = {}
        for row in driver.find_elements(By.CSS_SELECTOR, "#values tbody tr"):
            cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
            table[cells[1]] = (cells[2], cells[3])
        assert table["session id"] == ("sid", "***"), table["session id"]
        for name, value in values.items():
            element = ("l" + name[1:]) if name.startswith("l") and not name.startswith("lpsz") else "str" + name[4:]
            assert table[name] == (element, value), (name, table[name], value)
        assert table["lpszCollectDept"] == ("strCollectDept", ""), table["lpszCollectDept"]
        # <script> in a value is text: no script ran, no element was made of it.
        assert driver.execute_script("return window.injected") is None
        assert len(driver.find_elements(By.TAG_NAME, "script")) == 1

        images = wait_for(driver, "two decoded thumbnails", lambda d: [
            i for i in d.find_elements(By.CSS_SELECTOR, "#pictures img")
            if d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", i)] or None)
        images = driver.find_elements(By.CSS_SELECTOR, "#pictures img")
        assert len(images) == 2, len(images)
        for image in images:
            wait_for(driver, "a decoded picture",
                     lambda d: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", image))
            link = image.find_element(By.XPATH, "..").get_attribute("href")
            assert link == image.get_attribute("src"), (link, image.get_attribute("src"))
        widths = [driver.execute_script("return arguments[0].naturalWidth", i) for i in images]
        assert widths == [320, 320], widths
        video = driver.find_element(By.CSS_SELECTOR, "#pictures a[download]")
        status, headers, clip = http(video.get_attribute("href"))
        with open(pictures_video[2], "rb") as sent:
            assert status == 200 and clip == sent.read(), status
        dime = [[c.text for c in r.find_elements(By.TAG_NAME, "td")] for r in driver.find_elements(By.CSS_SELECTOR, "#dime tbody tr")]
        assert [r[1] for r in dime] == ["http://schemas.xmlsoap.org/soap/envelope/", "image/jpeg", "image/jpeg",
                                        "video/x-msvideo"], dime
        envelope = driver.find_element(By.ID, "envelope").text
        assert "<sid>***</sid>" in envelope and "&lt;script&gt;" in envelope, envelope[:300]

        # One record exported as JSON, indented, the same as the page's API gives.
        export = driver.find_element(By.ID, "export-one").get_attribute("href")
        record_id = int(re.search(r"/api/requests/(\d+)\?download=1$", export).group(1))
        status, headers, saved = http(export)
        assert status == 200 and 'filename="korvane-request-%d.json"' % record_id in headers["Content-Disposition"], headers
        status, _, shown_json = http(url + "api/requests/%d" % record_id)
        record = json.loads(saved)
        assert saved.startswith(b'{\n  "id": %d,' % record_id) and record == json.loads(shown_json), saved[:80]
        # The envelope indented, one element a line; as received one click away.
        lines = driver.execute_script("return document.getElementById('envelope').textContent").split("\n")
        sid_line = next(line for line in lines if line.strip() == "<sid>***</sid>")
        assert sid_line.startswith("      ") and lines[0].startswith("<?xml"), lines[:8]
        driver.find_element(By.ID, "envelope-toggle").click()
        assert driver.execute_script("return document.getElementById('envelope').textContent") == record["envelope"]
        driver.find_element(By.ID, "envelope-toggle").click()
        assert driver.execute_script("return document.getElementById('envelope').textContent").split("\n") == lines
        headers_shown = driver.find_element(By.ID, "headers").text
        assert "SOAPAction" in headers_shown and "application/dime" in headers_shown, headers_shown

        # Over HTTP: a policy that allows nothing from elsewhere, loopback names only, read-only.
        status, headers, _ = http(url)
        policy = headers["Content-Security-Policy"]
        assert status == 200 and "default-src 'none'" in policy and "script-src 'self'" in policy, policy
        status, _, _ = http(url, headers={"Host": "attacker.example:%s" % url.rsplit(":", 1)[1].strip("/")})
        assert status == 403, status
        status, _, _ = http(url + "api/requests", "DELETE")
        assert status >= 400, status
        status, _, page = http(url + "api/requests?after=0")
        entries = json.loads(page)["entries"]
        assert len(entries) == 7 and all(e["session"] in ("", "***") for e in entries), entries
        assert entries[-1]["http_status"] == 405 and not entries[-1]["accepted"], entries[-1]  # the DELETE
        zones_marks_devices_checks(korvane, driver, url, work, pictures_video)
        plate_renders(driver, url)
        print("inspector: the page showed the record, its values, 2 decoded pictures, the video, "
              "the refusal and the live session")
        return 0
    finally:
        if driver:
            driver.quit()
        if serve:
            serve.close()
        shutil.rmtree(work, ignore_errors=True)


def utc_text(iso):
    """The API's "2027-01-03T04:33:10.250Z" as the page must show it."""
    day, clock = iso.rstrip("Z").split("T")
    return day + " " + clock + " UTC"


def zones_marks_devices_checks(korvane, driver, url, work, pictures_video):
    """Times with their zone, the attachment mark, the per-device view and the value checks,
    with a second record whose values look wrong for their fields."""
    assert driver.execute_script("return new Date(0).getTimezoneOffset()") == -480, "the browser is not in UTC+8"
    send_record(korvane, url, pictures_video[:2], pictures_video[2], {"lpszPicLocalPath2": "",
        "lpszPassDateTime": "2026/12/16 08:31:00",      # readable, but unlike the device's first
        "lpszRedLightBeginTime": "2026-02-30 08:29:48",  # no such day
        "lSpeed": "950", "lpszDirectionId": "N1", "lpszLicense": ""})  # on a violation
    status, _, page = http(url + "api/requests?after=0")
    entries = {e["id"]: e for e in json.loads(page)["entries"]}
    driver.get(url)
    wait_for(driver, "every request", lambda d: len(rows_of(d)) == len(entries))
    shown = driver.execute_script(
        "return Array.from(document.querySelectorAll('#requests tbody tr'))"
        ".map(r => [Number(r.dataset.id), r.cells[0].innerText, r.cells[5].innerText])")
    # Every time in UTC, labelled: the store's time, not the browser's eight hours later.
    for record_id, time_shown, _ in shown:
        assert time_shown == utc_text(entries[record_id]["time"]), (time_shown, entries[record_id]["time"])
    since = [c.text for c in driver.find_elements(By.CSS_SELECTOR, "#sessions td.since")]
    status, _, state = http(url + "api/state")
    assert since == [utc_text(s["since"])[11:19] + " UTC" for s in json.loads(state)["sessions"]], since
    # The mark of the requests that carry files, and of those with values flagged.
    marks = {record_id: mark for record_id, _, mark in shown}
    uploads = [i for i, e in entries.items() if e["operation"] == "writeMobileEPVInfo"]
    assert marks[uploads[0]] == "3 files" and marks[uploads[1]] == "2 files 5 flagged", marks
    assert all(marks[i] == "" for i in entries if i not in uploads), marks

    # The values flagged: listed by the filter, each on the request's page, exported.
    driver.find_element(By.CSS_SELECTOR, "#filter-result option[value=checks]").click()
    assert [row[0] for row in shown if row[0] in uploads[1:]] == [uploads[1]]
    wait_for(driver, "the flagged request alone", lambda d: shown_operations(d) == ["writeMobileEPVInfo"])
    downloads = os.path.join(work, "downloads-checks")
    os.makedirs(downloads)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    driver.find_element(By.ID, "export-list").click()
    with open(wait_for(driver, "the exported checks", lambda d: downloaded(downloads, "korvane-requests.jsonl")),
              encoding="utf-8") as exported:
        lines = [json.loads(line) for line in exported.read().splitlines()]
    expected = {("strPassDateTime", "2026/12/16 08:31:00", "unlike this device's first date-time"),
                ("strRedLightBeginTime", "2026-02-30 08:29:48", "cannot be read as a date and time"),
                ("lSpeed", "950", "a speed outside 0-400 km/h"),
                ("strDirectionId", "N1", "not a number"),
                ("strLicense", "", "no plate on a violation")}
    assert len(lines) == 1 and len(lines[0]["checks"]) == 5, lines
    assert all(any(c["element"] == e and c["value"] == v and p in c["problem"] for c in lines[0]["checks"])
               for e, v, p in expected), lines[0]["checks"]
    wait_for(driver, "the flagged row", lambda d: row_of(d, "writeMobileEPVInfo")).click()
    wait_for(driver, "the checks", lambda d: len(d.find_elements(By.CSS_SELECTOR, "#checks li")) == 5)
    flagged = {}
    for row in driver.find_elements(By.CSS_SELECTOR, "#values tbody tr.flagged"):
        cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
        flagged[cells[2]] = (cells[3], cells[4])
    assert set(flagged) == {e for e, _, _ in expected}, flagged
    assert all(p in flagged[e][1] and flagged[e][0] == v for e, v, p in expected), flagged
    detail_time = driver.find_element(By.CSS_SELECTOR, "#detail-summary dd").text
    assert detail_time == utc_text(entries[uploads[1]]["time"]), detail_time

    # The device's own view, linked from the list: its calls by operation, last seen, its
    # refusals and failures, the bytes received, its values flagged.
    driver.get(url)
    wait_for(driver, "the device's link", lambda d: d.find_element(
        By.CSS_SELECTOR, "#requests tbody tr[data-id='%d'] a.device-link" % uploads[1])).click()
    wait_for(driver, "the device's view", lambda d: d.find_element(By.ID, "device-view").is_displayed())
    assert driver.find_element(By.ID, "device-title").text == "Device " + DEVICE
    mine = [e for e in entries.values() if e["device"] == DEVICE]
    field = lambda name: driver.find_element(By.CSS_SELECTOR, "#device-summary dd[data-field='%s']" % name).text
    assert field("last seen") == utc_text(max(mine, key=lambda e: e["id"])["time"]), field("last seen")
    assert field("calls") == str(len(mine)) and field("refusals") == "1" and field("failures") == "0"
    total = sum(e["body_bytes"] for e in mine)
    assert total > 30000 and field("bytes received").endswith("(%d B)" % total), (field("bytes received"), total)
    assert field("values flagged") == "5"
    table = [[c.text for c in r.find_elements(By.TAG_NAME, "td")]
             for r in driver.find_elements(By.CSS_SELECTOR, "#device-operations tbody tr")]
    calls = {}
    for e in mine:
        calls.setdefault(e["operation"], []).append(e)
    assert [row[0] for row in table] == sorted(calls), table
    for row in table:
        these = calls[row[0]]
        assert row[1:5] == [str(len(these)), str(sum(e["accepted"] for e in these)),
                            str(sum(not e["accepted"] for e in these)), "0"], row
        assert row[5] == utc_text(max(these, key=lambda e: e["id"])["time"]), row
    assert len(driver.find_elements(By.CSS_SELECTOR, "#device-checks tbody tr")) == 5
    print("inspector: times in UTC from a browser in UTC+8, the attachment marks, the device's view, "
          "5 values flagged and exported")


def png_pixels(png):
    """(width, height, rows of bytes) of an 8-bit RGB or RGBA PNG, as a screenshot is."""
    pos, idat, width, height, channels = 8, b"", 0, 0, 3
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        chunk = png[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += chunk
    raw, stride, rows, previous = zlib.decompress(idat), width * channels, [], bytearray(width * channels)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up, corner = previous[x], previous[x - channels] if x >= channels else 0
            if kind == 1: line[x] = (line[x] + left) & 255
            elif kind == 2: line[x] = (line[x] + up) & 255
            elif kind == 3: line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(bytes(line))
        previous = line
    return width, channels, rows


def ink_width(pixels, left, right):
    """How many columns from the first to the last with ink (a dark pixel) in [left, right)."""
    width, channels, rows = pixels
    inked = [x for x in range(max(0, left), min(width, right))
             if any(sum(row[x * channels:x * channels + 3]) < 384 for row in rows)]
    return inked[-1] - inked[0] + 1 if inked else 0


def plate_renders(driver, url):
    """A screenshot of a Chinese plate shows its character drawn, not a box: a CJK glyph is as
    wide as the font is high, where a missing one is a box as narrow as a Latin letter."""
    driver.get(url + "?q=%E8%8B%8FA")
    row = wait_for(driver, "the first record", lambda d: d.find_elements(By.CSS_SELECTOR, "#requests tbody tr"))
    row[-1].click()
    wait_for(driver, "the values", lambda d: len(d.find_elements(By.CSS_SELECTOR, "#values tbody tr")) == 46)
    cell = next(r for r in driver.find_elements(By.CSS_SELECTOR, "#values tbody tr")
                if r.find_elements(By.TAG_NAME, "td")[1].text == "lpszLicense").find_elements(By.TAG_NAME, "td")[3]
    assert "苏A·12345" in cell.text, cell.text
    # Where the plate's first two characters lie in the cell, in the screenshot's pixels.
    boxes = driver.execute_script("""
        const cell = arguments[0], text = cell.firstChild, home = cell.getBoundingClientRect();
        const scale = window.devicePixelRatio;
        return ["苏", "A·"].map((chars) => {
          const at = text.data.indexOf("苏") + (chars === "苏" ? 0 : 1), range = document.createRange();
          range.setStart(text, at); range.setEnd(text, at + 1);
          const box = range.getBoundingClientRect();
          return [Math.floor((box.left - home.left) * scale), Math.ceil((box.right - home.left) * scale)];
        });""", cell)
    pixels = png_pixels(cell.screenshot_as_png)
    plate, latin = ink_width(pixels, *boxes[0]), ink_width(pixels, *boxes[1])
    assert latin > 0 and plate > 1.4 * latin, \
        "the plate's character is drawn as narrow as a box (%d px of ink beside %d for A)" % (plate, latin)
    print("inspector: the Chinese plate is drawn (%d px of ink beside %d for A)" % (plate, latin))


def screenshots(korvane, folder):
    """The page after the demo's session, a refusal and a scripted fault: the list and one record."""
    work = tempfile.mkdtemp(prefix="korvane-inspector-")
    serve = driver = None
    try:
        serve = Serve(korvane, os.path.join(work, "store"), "--fault", "WriteAlarmInfo reply '9999^the alarm desk is closed'")
        subprocess.run([korvane, "demo", "--endpoint", serve.url, "--dir", os.path.join(work, "demo")],
                       capture_output=True)
        http(serve.url, "POST", {"Content-Type": "text/xml", "SOAPAction": '"uri:writeFlux"'},
             b'<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
             b'<SOAP-ENV:Body><writeFlux><sid>1</sid><strDeviceId>3201050001</strDeviceId></writeFlux>'
             b'</SOAP-ENV:Body></SOAP-ENV:Envelope>')
        subprocess.run([korvane, "call", "InitTrans", "lpszDeviceId=3201050002", "lpszDeviceKey=" + subprocess.run(
            [korvane, "key", "encode", serve.url], capture_output=True, text=True).stdout.strip()], capture_output=True)
        driver = browser(os.path.join(work, "profile"))
        driver.get(serve.url)
        wait_for(driver, "the requests", lambda d: len(d.find_elements(By.CSS_SELECTOR, "#requests tbody tr")) >= 20)
        time.sleep(2.5)  # the sessions panel and the fresh-row highlight settle
        driver.save_screenshot(os.path.join(folder, "inspector.png"))
        row_of(driver, "writeMobileEPVInfo").click()
        wait_for(driver, "the pictures", lambda d: all(
            d.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", i)
            for i in d.find_elements(By.CSS_SELECTOR, "#pictures img")) and d.find_elements(By.CSS_SELECTOR, "#pictures img"))
        driver.save_screenshot(os.path.join(folder, "inspector-request.png"))
        print("wrote %s and %s" % (os.path.join(folder, "inspector.png"), os.path.join(folder, "inspector-request.png")))
        return 0
    finally:
        if driver:
            driver.quit()
        if serve:
            serve.close()
        shutil.rmtree(work, ignore_errors=True)


def test_token(korvane):
    """A service beyond loopback: the page opened once with its token, then kept by the cookie."""
    work = tempfile.mkdtemp(prefix="korvane-page-token-")
    process = subprocess.Popen([korvane, "serve", "--listen", "0.0.0.0:0", "--store", os.path.join(work, "store")],
                               stdout=subprocess.PIPE, text=True)
    driver = None
    try:
        lines = []
        while not lines or not lines[-1].startswith("store: "):
            lines.append(process.stdout.readline().strip())
        url = lines[0].split()[-1]  # the loopback address comes first
        assert url.startswith("http://127.0.0.1:"), lines
        token = next(line for line in lines if line.startswith("page: ")).split("?token=")[1]
        status, _, _ = http(url + "api/state")
        assert status == 401, status
        driver = browser(os.path.join(work, "profile"))
        driver.get(url)
        assert "needs its token" in driver.find_element(By.TAG_NAME, "body").text
        driver.get(url + "?token=" + token)
        # The page runs (its API answers through the cookie), the token has left the address
        # bar, and the page's script cannot read the cookie.
        wait_for(driver, "the state", lambda d: d.find_elements(By.CSS_SELECTOR, "#sessions"))
        wait_for(driver, "the address without the token", lambda d: d.current_url == url)
        state = driver.execute_script(
            "return fetch('/api/state').then(r => r.status)")
        assert state == 200, state
        assert "korvane_page" not in driver.execute_script("return document.cookie"), "the cookie is readable"
        # A shared address with the token and a search: the token leaves, the search stays.
        driver.get(url + "?q=E021&token=" + token)
        wait_for(driver, "the address without the token", lambda d: d.current_url == url + "?q=E021")
        assert driver.find_element(By.ID, "filter-text").get_attribute("value") == "E021"
        driver.get(url + "api/state")
        assert '"counts"' in driver.find_element(By.TAG_NAME, "body").text
        print("ok: page token: 401 without it, kept in an HttpOnly cookie once given, gone from the address bar")
        return 0
    finally:
        if driver:
            driver.quit()
        process.terminate()
        process.wait(30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[2] == "--screenshot":
        sys.exit(screenshots(sys.argv[1], sys.argv[3]))
    sys.exit(test(sys.argv[1]) or test_token(sys.argv[1]))
