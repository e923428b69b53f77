#!/usr/bin/env python3
"""The playground in a real browser: Debian's headless Chromium driven through chromedriver by
python3-selenium, against `quorle web` in front of a real quorled (started by web_test.cc).

    web_test.py URL SCREENSHOT

Prints one line per check and exits non-zero on the first that fails.
"""
import json
import sys
import tempfile
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

url, screenshot = sys.argv[1], sys.argv[2]


def check(what, ok):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        sys.exit(1)


# Over the limit: a clear HTTP error, before any browser.
big = json.dumps({"content": "x" * (2 << 20), "language": "python"}).encode()
try:
    urllib.request.urlopen(urllib.request.Request(url + "api/parse", data=big, method="POST"))
    check("a body over the limit is refused", False)
except urllib.error.HTTPError as e:
    body = json.loads(e.read())
    check("a body over the limit gets 413 and says so: %s" % body,
          e.code == 413 and "larger than the limit" in body["error"])

profile = tempfile.mkdtemp(prefix="quorle-chromium-")
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--window-size=1400,900"):
    options.add_argument(flag)
browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
wait = WebDriverWait(browser, 60)
js = browser.execute_script


def set_source(text):
    """Puts `text` into the editor as a paste does, and waits for its tree."""
    before = js("return document.body.dataset.parses || ''")
    js("const s = document.getElementById('source'); s.value = arguments[0];"
       "s.dispatchEvent(new Event('input'));", text)
    wait.until(lambda _: js("return document.body.dataset.parses || ''") != before)


def node_heads(kind):
    """The heads of the UAST's nodes of internal type `kind` (one call, however large the tree)."""
    return js("return [...document.querySelectorAll('#uast .node > .head')]"
              ".filter((h) => h.querySelector('.type').textContent === arguments[0])", kind)


try:
    browser.get(url)
    wait.until(lambda _: len(browser.find_elements(By.CSS_SELECTOR, "#language option")) > 12)
    check("the page loads with the twelve languages", True)

    # Typed, not pasted: the tree follows the keys.
    source = browser.find_element(By.ID, "source")
    source.send_keys('def greet(name):\n    return "hi " + name\n')
    wait.until(lambda _: node_heads("function_definition"))
    head = node_heads("function_definition")[0]
    roles = [r.text for r in head.find_elements(By.CSS_SELECTOR, ".role")]
    check("function_definition with its roles %s" % roles, "Function" in roles and
          "Declaration" in roles)
    check("the language is detected: " + browser.find_element(By.ID, "detected").text,
          "python" in browser.find_element(By.ID, "detected").text)
    check("parse time and size shown: " + browser.find_element(By.ID, "stats").text,
          "ms" in browser.find_element(By.ID, "stats").text)

    name = [h for h in node_heads("identifier") if '"greet"' in h.text][0]
    name.click()
    selected = js("const s = document.getElementById('source');"
                  "return [s.selectionStart, s.selectionEnd]")
    check("clicking the name node selects its source range %s" % selected, selected == [4, 9])

    # The cursor on the last "name" selects the innermost node there.
    js("const s = document.getElementById('source'); const i = s.value.lastIndexOf('name') + 1;"
       "s.setSelectionRange(i, i); s.dispatchEvent(new Event('click'));")
    chosen = browser.find_element(By.CSS_SELECTOR, ".node.selected > .head").text
    check("the cursor selects the innermost node: " + chosen, chosen.startswith("identifier") and
          '"name"' in chosen)

    query = browser.find_element(By.ID, "query")
    query.send_keys("//*[@Identifier][@token='name']")
    browser.find_element(By.ID, "run-query").click()
    wait.until(lambda _: "match" in browser.find_element(By.ID, "query-result").text)
    matches = browser.find_elements(By.CSS_SELECTOR, ".node.match")
    check("a query matching two nodes highlights two: %s" %
          browser.find_element(By.ID, "query-result").text, len(matches) == 2)

    browser.save_screenshot(screenshot)
    check("screenshot written to " + screenshot, True)

    browser.find_element(By.ID, "tab-native").click()
    wait.until(lambda _: "function_definition" in browser.find_element(By.ID, "native").text)
    check("the native tree shows in its tab", True)
    browser.find_element(By.ID, "tab-uast").click()

    # Go, chosen from the list.
    js("document.getElementById('language').value = 'go'")
    set_source("package main\n\nfunc main() { println(1) }\n")
    wait.until(lambda _: node_heads("function_declaration"))
    check("the Go driver answers a function_declaration", True)
    js("document.getElementById('language').value = ''")

    set_source("def broken(:\n    pass\n")
    wait.until(lambda _: browser.find_elements(By.CSS_SELECTOR, "mark.error-mark"))
    check("a syntax error is marked: " + browser.find_element(By.ID, "errors").text.split("\n")[0],
          "syntax error" in browser.find_element(By.ID, "errors").text)

    set_source('x = "<script>window.pwned = 1</script><img src=x onerror=window.pwned=2>"\n')
    tokens = [t.text for t in browser.find_elements(By.CSS_SELECTOR, ".token")]
    check("a source holding <script> is shown as text", any("<script>" in t for t in tokens) and
          js("return window.pwned === undefined") and
          not browser.find_elements(By.CSS_SELECTOR, "#uast script, #uast img"))
except Exception:
    browser.save_screenshot(screenshot + ".failed.png")
    print("page at the failure (screenshot %s.failed.png):" % screenshot)
    print(browser.find_element(By.ID, "stats").text, browser.find_element(By.ID, "errors").text)
    print(browser.find_element(By.ID, "uast").text[:2000])
    raise
finally:
    browser.quit()
print("all checks passed")
