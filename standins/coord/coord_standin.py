#!/usr/bin/env python3
"""Stand-in of the coordination server, for tests and the demo only.

HTTPS JSON under /v1/ on loopback (or a namespace's address), with its state in memory: accounts,
devices (virtual ids below 2^32, overlay IPv4 100.64.0.0 + n; toward a device of another account
a pair address leased from 100.96.0.1 on), presence, the relay pool from
verified relay-serving reports, share grants, sign-in providers and the start redirect,
membership tokens and codes, the account AI host. Routes under /test/ script answers
(status, body, delay) and report what was received.

  coord_standin.py --tls-dir DIR [--host 127.0.0.1] [--port 0] [--control-http-port 0] [--state-dir DIR]

DIR gets ca.pem (trust this), server.pem and server.key when missing or about to expire. With
--state-dir the accounts, devices, grants, relays, invites and AI hosts are kept in state.json
there (written atomically, 0600, after each change) and read back at the next start, so a
restarted stand-in still knows its devices. Prints "listening PORT".
"""
import argparse
import binascii
import http.server
import json
import os
import secrets
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

LOCK = threading.RLock()
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_tls(folder, host):
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    crt, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    if os.path.exists(crt) and os.path.exists(key) and os.path.exists(ca):
        # Kept across runs, until a day before the certificate ends.
        fresh = subprocess.run(["openssl", "x509", "-checkend", "86400", "-noout", "-in", crt],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if fresh:
            return crt, key
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
            "-subj", "/CN=Torvane test CA", "-keyout", ca_key, "-out", ca,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(folder, "server.csr")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + host,
            "-keyout", key, "-out", csr)
    ext = os.path.join(folder, "server.ext")
    san = ("IP:" if host.replace(".", "").isdigit() else "DNS:") + host
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "30",
            "-extfile", ext, "-out", crt)
    return crt, key


def ed25519_verify(public_hex, message, signature_hex):
    try:
        pub = bytes.fromhex(public_hex)
        sig = bytes.fromhex(signature_hex)
    except (ValueError, TypeError):
        return False
    if len(pub) != 32 or len(sig) != 64:
        return False
    with tempfile.TemporaryDirectory() as d:
        pem = os.path.join(d, "pub.pem")
        with open(pem, "w") as f:
            f.write("-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n"
                    % binascii.b2a_base64(ED25519_SPKI_PREFIX + pub, newline=False).decode())
        for name, data in (("msg", message), ("sig", sig)):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem, "-rawin",
                            "-in", os.path.join(d, "msg"), "-sigfile", os.path.join(d, "sig")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return r.returncode == 0


def ip_u32(text):
    a = [int(x) for x in text.split(".")]
    return (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3]


class State:
    def __init__(self):
        self.reset()

    def reset(self):
        self.next_account = 1001
        self.next_vid = 1
        self.accounts = {}        # id -> {"email"}
        self.identities = {}      # identity key hex -> account id
        self.devices = {}         # vid -> device dict
        self.grants = []          # {"owner_vid", "grantee_account_id", "capabilities", "origin", "share_id"}
        self.relays = {}          # vid -> {"address", "transport_mode", "cert_fp", "counter"}
        self.tokens = {}          # token -> invite
        self.codes = {}           # code -> invite
        self.joined = {}          # grantee account -> [room records]
        self.ai_host = {}         # account -> vid
        self.leases = {}          # (vid, other vid) -> the first device's overlay IPv4 toward the other
        self.scripts = []         # scripted answers
        self.requests = []        # what was received
        self.next_login = None
        self.active = 0           # requests being answered now
        self.max_active = 0

    def account(self, account_id=0, email=None):
        if not account_id:
            account_id = self.next_account
            self.next_account += 1
        self.accounts.setdefault(account_id, {"email": email or "user%d@example.test" % account_id})
        return account_id


STATE = State()
STATE_FILE = None  # where the kept state lives, with --state-dir

# What a restart keeps; scripted answers, received requests and the next sign-in are the
# running test's own.
KEPT = ("next_account", "next_vid", "accounts", "identities", "devices", "grants", "relays", "tokens", "codes",
        "joined", "ai_host", "leases")


def save_state():
    """Writes the kept state to STATE_FILE: a temporary file of the owner's alone in the same
    folder, flushed to disk, then renamed over the old one (under LOCK, so the last change is
    the one on disk)."""
    if not STATE_FILE:
        return
    with LOCK:
        out = {k: getattr(STATE, k) for k in KEPT}
        out["leases"] = [[a, b, ip] for (a, b), ip in STATE.leases.items()]
        text = json.dumps(out, sort_keys=True).encode()
        fd, tmp = tempfile.mkstemp(prefix=".state-", dir=os.path.dirname(STATE_FILE))
        try:
            os.fchmod(fd, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.rename(tmp, STATE_FILE)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise


def load_state():
    """Reads STATE_FILE back when there is one; a file that cannot be read as the stand-in's
    state is set aside (state.json.bad) and the stand-in starts empty."""
    try:
        with open(STATE_FILE, "rb") as f:
            got = json.loads(f.read())
        ints = lambda m: {int(k): v for k, v in m.items()}
        kept = {
            "next_account": int(got["next_account"]), "next_vid": int(got["next_vid"]),
            "accounts": ints(got["accounts"]), "identities": {str(k): int(v) for k, v in got["identities"].items()},
            "devices": ints(got["devices"]), "grants": list(got["grants"]), "relays": ints(got["relays"]),
            "tokens": dict(got["tokens"]), "codes": dict(got["codes"]),
            "joined": ints(got["joined"]), "ai_host": {int(k): int(v) for k, v in got["ai_host"].items()},
            "leases": {(int(a), int(b)): str(ip) for a, b, ip in got["leases"]},
        }
    except FileNotFoundError:
        return
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        print("coord: %s is not the stand-in's state (%s); starting empty" % (STATE_FILE, e), file=sys.stderr)
        os.replace(STATE_FILE, STATE_FILE + ".bad")
        return
    for k, v in kept.items():
        setattr(STATE, k, v)
    for d in STATE.devices.values():
        # Presence is news of this run only.
        d["last_seen"] = None


def lease(vid, other_vid):
    """The address a device uses toward one device of another account (my_source_ipv4 there, and
    the grant's grantee_mesh_ipv4 on the sharing side): leased once per pair from 100.96.0.0 on,
    never a device's own overlay address."""
    key = (vid, other_vid)
    if key not in STATE.leases:
        taken = {d["ipv4"] for d in STATE.devices.values()} | set(STATE.leases.values())
        n = 0x64600001
        while "%d.%d.%d.%d" % (n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255) in taken:
            n += 1
        STATE.leases[key] = "%d.%d.%d.%d" % (n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255)
    return STATE.leases[key]


PROVIDERS = ["google", "microsoft", "github", "apple"]
CODE_VALID_SECS = 600
APP_START = "/v1/auth/oidc/start/"
LOGIN_BASE = None  # the browser route's own plain-HTTP address, when served
LOGIN_LOCAL = None  # the same on 127.0.0.1, when the stand-in listens elsewhere too


def send_page(h, page):
    """An HTML page (bytes) as the answer, never cached."""
    h.send_response(200)
    h.send_header("Content-Type", "text/html; charset=utf-8")
    h.send_header("Content-Length", str(len(page)))
    h.send_header("Cache-Control", "no-store")
    h.end_headers()
    h.wfile.write(page)


def oidc_app_start(h, provider, q):
    """The browser route: the provider's sign-in ends in a 302 to the app's return link, with the
    account, user and e-mail, or an error code (next_login's "error", "unsupported_provider" for
    a provider not offered). next_login's "omit" leaves keys out of the link."""
    if q("app") != "1" or not q("app_state"):
        return h.send(400, {"ok": False, "error": "app=1 and app_state are required"})
    login = STATE.next_login or {}
    if provider not in PROVIDERS:
        params = {"app_state": q("app_state"), "error": "unsupported_provider"}
    elif login.get("error"):
        params = {"app_state": q("app_state"), "error": login["error"]}
    else:
        acct = STATE.account(int(login.get("account_id", 0)), login.get("email"))
        params = {"app_state": q("app_state"), "account_id": acct, "user_id": login.get("user_id", acct * 10),
                  "email": STATE.accounts[acct]["email"]}
        for k in login.get("omit", []):
            params.pop(k, None)
    link = "torvane://oauth/done?" + urllib.parse.urlencode(params)
    # A browser gets a page that hands the link to the app and says what happened; other
    # clients follow the redirect themselves.
    if "text/html" in (h.headers.get("Accept") or ""):
        return send_page(h, return_page(link, "error" not in params, h.headers.get("Accept-Language") or ""))
    h.send_response(302)
    h.send_header("Location", link)
    h.send_header("Content-Length", "0")
    h.end_headers()


# The return page's texts per language: finished (heading, text), not finished (heading, text),
# the link's label.
RETURN_TEXTS = {
    "en": ("Sign-in finished", "You are signed in to Torvane. You can close this tab.",
           "Sign-in did not finish", "Torvane shows why. You can close this tab.", "Open Torvane"),
    "ko": ("로그인 완료", "Torvane에 로그인했습니다. 이 탭은 닫아도 됩니다.",
           "로그인이 끝나지 않았습니다", "이유는 Torvane에 표시됩니다. 이 탭은 닫아도 됩니다.", "Torvane 열기"),
    "zh-Hans": ("登录完成", "已登录 Torvane。可以关闭此标签页。",
                "登录未完成", "原因会显示在 Torvane 中。可以关闭此标签页。", "打开 Torvane"),
    "zh-Hant": ("登入完成", "已登入 Torvane。可以關閉此分頁。",
                "登入未完成", "原因會顯示在 Torvane 中。可以關閉此分頁。", "開啟 Torvane"),
    "ja": ("ログイン完了", "Torvane にログインしました。このタブは閉じてかまいません。",
           "ログインが完了しませんでした", "理由は Torvane に表示されます。このタブは閉じてかまいません。", "Torvane を開く"),
}


def page_language(accept_language):
    """The first language of an Accept-Language header that the page speaks, else English."""
    ranked = []
    for i, part in enumerate(accept_language.split(",")):
        tag, _, params = part.strip().partition(";")
        q = 1.0
        if params.strip().startswith("q="):
            try:
                q = float(params.strip()[2:])
            except ValueError:
                q = 0.0
        ranked.append((-q, i, tag.strip().lower()))
    for _, _, tag in sorted(ranked):
        if tag.startswith("zh"):
            return "zh-Hant" if any(x in tag for x in ("hant", "-tw", "-hk", "-mo")) else "zh-Hans"
        for code in ("en", "ko", "ja"):
            if tag == code or tag.startswith(code + "-"):
                return code
    return "en"


def return_page(link, finished, accept_language):
    lang = page_language(accept_language)
    t = RETURN_TEXTS[lang]
    heading, text = (t[0], t[1]) if finished else (t[2], t[3])
    esc = lambda x: x.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
    return ("<!DOCTYPE html>\n<html lang=\"%s\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width\">"
            "<meta http-equiv=\"refresh\" content=\"0;url=%s\"><title>%s</title>"
            "<style>body{font-family:sans-serif;margin:15vh auto;max-width:32em;padding:0 1em;color:#222}"
            "h1{font-size:1.4em}</style></head><body><h1>%s</h1><p>%s</p><p><a href=\"%s\">%s</a></p>"
            "</body></html>\n" % (lang, esc(link), esc(heading), esc(heading), esc(text), esc(link),
                                   esc(t[4]))).encode("utf-8")


# The web console page: title, the note under it, the column heads, "no devices", "online".
CONSOLE_TEXTS = {
    "en": ("Torvane web console", "The stand-in of this machine: the accounts and devices it knows.",
           ("Device", "Virtual id", "Overlay address", "Last seen"), "No devices yet.", "online"),
    "ko": ("Torvane 웹 콘솔", "이 컴퓨터의 대역 서버: 알고 있는 계정과 기기입니다.",
           ("기기", "가상 ID", "오버레이 주소", "마지막 접속"), "아직 기기가 없습니다.", "온라인"),
    "zh-Hans": ("Torvane 网页控制台", "本机的替身服务器：它所知道的账户和设备。",
                ("设备", "虚拟 ID", "覆盖网络地址", "最后在线"), "还没有设备。", "在线"),
    "zh-Hant": ("Torvane 網頁主控台", "本機的替身伺服器：它所知道的帳戶和裝置。",
                ("裝置", "虛擬 ID", "覆蓋網路位址", "最後上線"), "還沒有裝置。", "線上"),
    "ja": ("Torvane ウェブコンソール", "このマシンの代役サーバー：把握しているアカウントとデバイスです。",
           ("デバイス", "仮想 ID", "オーバーレイアドレス", "最終接続"), "デバイスはまだありません。", "オンライン"),
}


def console_page(accept_language):
    """The web console of the demo: each account with its devices (under LOCK)."""
    lang = page_language(accept_language)
    title, note, heads, none, online = CONSOLE_TEXTS[lang]
    esc = lambda x: str(x).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
    parts = []
    for acct in sorted(STATE.accounts):
        devices = sorted((d for d in STATE.devices.values() if d["account_id"] == acct), key=lambda d: d["vid"])
        parts.append("<h2>%s</h2>" % esc(STATE.accounts[acct]["email"]))
        if not devices:
            parts.append("<p>%s</p>" % esc(none))
            continue
        rows = []
        for d in devices:
            seen = d["last_seen"]
            ago = "—" if seen is None else (online if time.time() - seen < 45 else "%d s" % (time.time() - seen))
            rows.append("<tr><td>%s</td><td>%d</td><td>%s</td><td>%s</td></tr>"
                        % (esc(d["device_name"] or "—"), d["vid"], esc(d["ipv4"]), esc(ago)))
        parts.append("<table><tr>%s</tr>%s</table>" % ("".join("<th>%s</th>" % esc(h) for h in heads), "".join(rows)))
    if not STATE.accounts:
        parts.append("<p>%s</p>" % esc(none))
    return ("<!DOCTYPE html>\n<html lang=\"%s\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width\"><title>%s</title>"
            "<style>body{font-family:sans-serif;margin:8vh auto;max-width:44em;padding:0 1em;color:#222}"
            "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.6em}table{border-collapse:collapse;width:100%%}"
            "th,td{text-align:left;padding:.3em .6em;border-bottom:1px solid #ddd}</style></head>"
            "<body><h1>%s</h1><p>%s</p>%s</body></html>\n"
            % (lang, esc(title), esc(title), esc(note), "".join(parts))).encode("utf-8")


class LoginHandler(http.server.BaseHTTPRequestHandler):
    """Plain HTTP on loopback for the browser route alone, so a browser opens it without a
    certificate warning."""
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, obj=None):
        return Handler.send(self, status, obj)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path in ("/console", "/console/"):
            with LOCK:
                page = console_page(self.headers.get("Accept-Language") or "")
            return send_page(self, page)
        if not url.path.startswith(APP_START):
            return self.send(404, {"ok": False, "error": "no route"})
        with LOCK:
            STATE.requests.append({"method": "GET", "path": url.path, "query": url.query, "content_type": None,
                                   "authorization": None, "body": ""})
            return oidc_app_start(self, url.path[len(APP_START):], lambda k: (query.get(k) or [""])[0])


def device_json(d, viewer_account):
    out = {
        "virtual_id": d["vid"], "wg_public_key": d["wg_public_key"], "candidates": d["candidates"],
        "relay_role": d["relay_role"], "device_name": d["device_name"], "os_info": d["os_info"],
        "ipv4": d["ipv4"],
    }
    if d["last_seen"] is not None:
        out["last_seen_ago_secs"] = int(time.time() - d["last_seen"])
    if STATE.ai_host.get(d["account_id"]) == d["vid"]:
        out["ai_host"] = True
    if d.get("ai_host_serving"):
        out["ai_host_serving"] = True
    if d["account_id"] == viewer_account:
        shares = []
        for g in STATE.grants:
            if g["owner_vid"] != d["vid"]:
                continue
            for gd in STATE.devices.values():
                if gd["account_id"] == g["grantee_account_id"]:
                    shares.append({"grantee_mesh_ipv4": ip_u32(lease(d["vid"], gd["vid"])), "capabilities": g["capabilities"],
                                   "grantee_account_id": g["grantee_account_id"],
                                   "grantee_email": STATE.accounts[g["grantee_account_id"]]["email"],
                                   "origin": g["origin"]})
        out["shares"] = shares
        peers = []
        for g in STATE.grants:
            owner = STATE.devices.get(g["owner_vid"])
            if not owner:
                continue
            if owner["account_id"] == viewer_account and g["owner_vid"] == d["vid"]:
                others = [x for x in STATE.devices.values() if x["account_id"] == g["grantee_account_id"]]
            elif g["grantee_account_id"] == viewer_account:
                others = [owner]
            else:
                continue
            for o in others:
                peers.append({"my_source_ipv4": ip_u32(lease(d["vid"], o["vid"])), "virtual_id": o["vid"],
                              "wg_public_key": o["wg_public_key"], "candidates": o["candidates"],
                              "peer_ipv4": ip_u32(lease(o["vid"], d["vid"])), "origin": g["origin"], "share_id": g["share_id"]})
        out["cross_mesh_peers"] = peers
    else:
        g = next(g for g in STATE.grants
                 if g["owner_vid"] == d["vid"] and g["grantee_account_id"] == viewer_account)
        out["shared_from_account"] = d["account_id"]
        out["shared_from_email"] = STATE.accounts[d["account_id"]]["email"]
        out["shared_capabilities"] = g["capabilities"]
        out["shared_origin"] = g["origin"]
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "coord-standin"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, obj=None, raw=None, headers=None):
        body = raw if raw is not None else json.dumps(obj if obj is not None else {}).encode()
        # What a request changed is on disk before its answer.
        if self.command != "GET":
            save_state()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path.startswith("/test/"):
            return self.control(method, url.path, raw)
        with LOCK:
            STATE.active += 1
            STATE.max_active = max(STATE.max_active, STATE.active)
        try:
            return self.answer(method, url, raw, query)
        finally:
            with LOCK:
                STATE.active -= 1

    def answer(self, method, url, raw, query):
        with LOCK:
            STATE.requests.append({"method": method, "path": url.path, "query": url.query,
                                   "content_type": self.headers.get("Content-Type"),
                                   "authorization": self.headers.get("Authorization"),
                                   "body": raw.decode("utf-8", "replace")})
            script = next((s for s in STATE.scripts if s["path"] == url.path
                           and s.get("method", method) == method), None)
            if script:
                script["times"] -= 1
                if script["times"] <= 0:
                    STATE.scripts.remove(script)
        if script:
            if script.get("delay_ms"):
                time.sleep(script["delay_ms"] / 1000.0)
            return self.send(script.get("status", 200), raw=script.get("body", "{}").encode("utf-8", "surrogateescape")
                             if isinstance(script.get("body", "{}"), str) else bytes(script["body"]))
        body = None
        if raw:
            try:
                body = json.loads(raw)
            except ValueError:
                return self.send(400, {"ok": False, "error": "malformed JSON"})
        with LOCK:
            return self.route(method, url.path, query, body or {}, raw)

    def control(self, method, path, raw):
        with LOCK:
            return self.control_route(method, path, raw)

    def control_route(self, method, path, raw):
        if path == "/test/reset":
            STATE.reset()
            return self.send(200, {"ok": True})
        if path == "/test/requests":
            out = STATE.requests
            STATE.requests = []
            return self.send(200, {"requests": out})
        arg = json.loads(raw or b"{}")
        if path == "/test/script":
            arg.setdefault("times", 1)
            if "body_hex" in arg:
                arg["body"] = bytes.fromhex(arg.pop("body_hex"))
            STATE.scripts.append(arg)
            return self.send(200, {"ok": True})
        if path == "/test/next_vid":
            STATE.next_vid = arg["vid"]
            return self.send(200, {"ok": True})
        if path == "/test/next_login":
            STATE.next_login = arg
            return self.send(200, {"ok": True})
        if path == "/test/device":
            acct = STATE.account(arg.get("account_id", 0), arg.get("email"))
            vid = STATE.next_vid
            STATE.next_vid += 1
            STATE.devices[vid] = {"vid": vid, "account_id": acct, "identity": "",
                                  "wg_public_key": arg.get("wg_public_key", ""),
                                  "candidates": arg.get("candidates", []), "relay_role": arg.get("relay_role", 0),
                                  "device_name": arg.get("device_name", ""), "os_info": arg.get("os_info", ""),
                                  "ipv4": "100.%d.%d.%d" % (64 + ((vid >> 16) & 63), (vid >> 8) & 255, vid & 255),
                                  "last_seen": None}
            return self.send(200, {"ok": True, "virtual_id": vid, "account_id": acct})
        if path == "/test/share":
            STATE.account(arg["grantee_account_id"])
            STATE.grants.append({"owner_vid": arg["owner_vid"], "grantee_account_id": arg["grantee_account_id"],
                                 "capabilities": arg.get("capabilities", 1), "origin": arg.get("origin", "share"),
                                 "share_id": len(STATE.grants) + 1})
            return self.send(200, {"ok": True})
        if path == "/test/state":
            return self.send(200, {"max_active": STATE.max_active,
                                   "relays": {str(k): v for k, v in STATE.relays.items()},
                                   "devices": {str(k): {x: y for x, y in v.items() if x != "last_seen"}
                                               for k, v in STATE.devices.items()}})
        return self.send(404, {"ok": False, "error": "no such test route"})

    def route(self, method, path, query, body, raw):
        q = lambda k: (query.get(k) or [""])[0]
        if method == "POST" and path == "/v1/register":
            return self.register(body)
        if path == "/v1/devices" and method == "GET":
            acct = int(q("account_id") or 0)
            own = [d for d in STATE.devices.values() if d["account_id"] == acct]
            shared_vids = {g["owner_vid"] for g in STATE.grants if g["grantee_account_id"] == acct}
            shared = [STATE.devices[v] for v in sorted(shared_vids) if v in STATE.devices]
            return self.send(200, {"devices": [device_json(d, acct) for d in own + shared]})
        if path == "/v1/devices" and method == "PATCH":
            d = STATE.devices.get(body.get("virtual_id"))
            if not d:
                return self.send(404, {"ok": False, "error": "unknown device"})
            d["device_name"], d["os_info"] = body.get("device_name", ""), body.get("os_info", "")
            return self.send(200, {"ok": True})
        if path == "/v1/presence" and method == "POST":
            d = STATE.devices.get(body.get("virtual_id"))
            if not d:
                return self.send(404, {"ok": False, "error": "unknown device"})
            d["last_seen"] = time.time()
            d["ai_host_serving"] = body.get("ai_host_serving") is True
            return self.send(200, {"ok": True})
        if path == "/v1/presence" and method == "GET":
            out = []
            for v in (q("virtual_id") or "").split(","):
                d = STATE.devices.get(int(v)) if v.isdigit() else None
                if d:
                    fresh = d["last_seen"] is not None and time.time() - d["last_seen"] < 45
                    out.append({"virtual_id": d["vid"], "state": "online" if fresh else "offline"})
            return self.send(200, {"devices": out})
        if path == "/v1/relay-pool" and method == "GET":
            acct, me = int(q("account_id") or 0), int(q("self") or 0)
            relays = [{"address": r["address"], "transport_mode": r["transport_mode"], "cert_fp": r["cert_fp"]}
                      for v, r in sorted(STATE.relays.items())
                      if v != me and STATE.devices.get(v, {}).get("account_id") == acct]
            return self.send(200, {"relays": relays})
        if path == "/v1/relay-serving" and method == "POST":
            return self.relay_serving(body)
        if path == "/v1/auth/oidc/providers" and method == "GET":
            host, port = self.server.server_address[:2]
            base = LOGIN_BASE or "https://%s:%d" % (host, port)
            # A browser on this machine opens the route on loopback, which it counts as secure.
            if LOGIN_LOCAL and self.client_address[0] in (host, "127.0.0.1"):
                base = LOGIN_LOCAL
            return self.send(200, {"providers": PROVIDERS, "login_base": base})
        if path.startswith(APP_START) and method == "GET":
            return oidc_app_start(self, path[len(APP_START):], q)
        if path == "/v1/auth/oidc/start" and method == "GET":
            return self.oidc_start(q)
        if path == "/v1/membership" and method == "POST":
            return self.membership(body)
        if path == "/v1/account/ai-host" and method == "GET":
            acct = int(q("account_id") or 0)
            out = {"ok": True}
            if acct in STATE.ai_host:
                out["ai_host_vid"] = STATE.ai_host[acct]
            return self.send(200, out)
        if path == "/v1/account/ai-host" and method == "PUT":
            STATE.ai_host[int(body.get("account_id", 0))] = int(body.get("ai_host_vid", 0))
            return self.send(200, {"ok": True})
        return self.send(404, {"ok": False, "error": "no route"})

    def register(self, body):
        try:
            payload_text = body["payload"]
            payload = json.loads(payload_text)
            key = payload["identity_public_key"]
        except (KeyError, TypeError, ValueError):
            return self.send(400, {"ok": False, "error": "malformed registration"})
        if not ed25519_verify(key, ("torvane-register\n" + payload_text).encode(), body.get("signature", "")):
            return self.send(403, {"ok": False, "status": "rejected", "error": "bad signature"})
        acct = STATE.identities.get(key) or STATE.account(int(payload.get("account_id") or 0))
        STATE.identities[key] = acct
        vid = int(payload.get("update_virtual_id") or 0)
        d = STATE.devices.get(vid) if vid else next((x for x in STATE.devices.values() if x["identity"] == key), None)
        if vid and (not d or d["identity"] != key):
            return self.send(403, {"ok": False, "status": "rejected", "error": "not this device"})
        if not d:
            vid = STATE.next_vid
            STATE.next_vid += 1
            n = vid & 0x3FFFFF
            d = {"vid": vid, "account_id": acct, "identity": key, "device_name": "", "os_info": "", "last_seen": None,
                 "ipv4": "100.%d.%d.%d" % (64 + (n >> 16), (n >> 8) & 255, n & 255)}
            STATE.devices[vid] = d
        d.update({"wg_public_key": payload.get("wg_public_key", ""), "candidates": payload.get("candidates", []),
                  "relay_role": payload.get("relay_role", 0)})
        return self.send(200, {"ok": True, "status": "registered", "virtual_id": d["vid"], "account_id": acct})

    def relay_serving(self, b):
        d = STATE.devices.get(b.get("virtual_id"))
        if not d or d["account_id"] != b.get("account_id") or d["identity"] != b.get("identity_public_key"):
            return self.send(403, {"ok": False, "error": "unknown device or identity"})
        canonical = "torvane-relay-serving\n%d\n%d\n%s\n%d\n%d" % (
            b["account_id"], b["virtual_id"], b.get("cert_fp", ""), b.get("external_port", 0), b.get("counter", 0))
        if not ed25519_verify(d["identity"], canonical.encode(), b.get("signature", "")):
            return self.send(403, {"ok": False, "error": "bad signature"})
        prev = STATE.relays.get(d["vid"])
        if prev and b["counter"] <= prev["counter"]:
            return self.send(409, {"ok": False, "error": "stale counter"})
        host = next(("%d.%d.%d.%d" % tuple(c["addr"]) for c in d["candidates"]
                     if isinstance(c.get("addr"), list) and len(c["addr"]) == 4), d["ipv4"])
        STATE.relays[d["vid"]] = {"address": "%s:%d" % (host, b.get("external_port", 0)), "transport_mode": 1,
                                  "cert_fp": b.get("cert_fp", ""), "counter": b["counter"]}
        return self.send(200, {"ok": True})

    def oidc_start(self, q):
        redirect = urllib.parse.urlsplit(q("redirect_uri"))
        if redirect.scheme != "http" or redirect.hostname not in ("127.0.0.1", "localhost") or not q("state"):
            return self.send(400, {"ok": False, "error": "redirect must be a loopback address"})
        login = STATE.next_login or {}
        acct = STATE.account(int(login.get("account_id", 0)), login.get("email"))
        params = {"state": q("state"), "account_id": acct, "user_id": login.get("user_id", acct * 10),
                  "email": STATE.accounts[acct]["email"]}
        if login.get("error"):
            params = {"state": q("state"), "error": login["error"]}
        target = q("redirect_uri") + "?" + urllib.parse.urlencode(params)
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def membership(self, b):
        kind = b.get("kind")
        if kind == "room_invite_create":
            invite = {"shared_virtual_id": b.get("shared_virtual_id"), "owner_account": b.get("owner_account_id"),
                      "room_id": b.get("room_id", ""), "capabilities": b.get("capabilities", 16)}
            if b.get("code_invite") is True:
                # Valid for 10 minutes, for as many as join within them; a new code for the
                # same room voids the room's earlier ones.
                for old in [c for c, i in STATE.codes.items() if (i["shared_virtual_id"], i["owner_account"],
                            i["room_id"]) == (invite["shared_virtual_id"], invite["owner_account"], invite["room_id"])]:
                    del STATE.codes[old]
                code = "%08d" % secrets.randbelow(10 ** 8)
                invite["expires_at"] = int(time.time()) + CODE_VALID_SECS
                STATE.codes[code] = invite
                return self.send(200, {"ok": True, "code": code, "expires_at": invite["expires_at"]})
            token = secrets.token_hex(32)
            STATE.tokens[token] = invite
            return self.send(200, {"ok": True, "token": token})
        if kind in ("room_invite_redeem", "room_invite_redeem_code"):
            if kind == "room_invite_redeem":
                invite = STATE.tokens.pop(b.get("token"), None)
            else:
                invite = STATE.codes.get(b.get("code"))
                if invite and invite["expires_at"] <= time.time():
                    del STATE.codes[b["code"]]
                    invite = None
            if not invite:
                return self.send(200, {"ok": False, "error": "invalid or expired invite"})
            grantee = int(b.get("grantee_account_id", 0))
            STATE.account(grantee)
            STATE.grants.append({"owner_vid": invite["shared_virtual_id"], "grantee_account_id": grantee,
                                 "capabilities": invite["capabilities"], "origin": "room",
                                 "share_id": len(STATE.grants) + 1, "room_id": invite["room_id"]})
            STATE.joined.setdefault(grantee, []).append(
                {"room_id": invite["room_id"], "shared_virtual_id": invite["shared_virtual_id"],
                 "owner_account": invite["owner_account"]})
            return self.send(200, {"ok": True, "shared_virtual_id": invite["shared_virtual_id"],
                                   "room_id": invite["room_id"], "capabilities": invite["capabilities"],
                                   "owner_account": invite["owner_account"]})
        if kind == "room_invite_revoke":
            invite = STATE.codes.get(b.get("code"))
            if not invite or invite["owner_account"] != b.get("owner_account_id"):
                return self.send(200, {"ok": False, "error": "no such code"})
            del STATE.codes[b["code"]]
            return self.send(200, {"ok": True})
        if kind == "room_invite_release":
            grantee, vid, room = b.get("grantee_account_id"), b.get("shared_virtual_id"), b.get("room_id")
            before = len(STATE.grants)
            STATE.grants = [g for g in STATE.grants if not (g["grantee_account_id"] == grantee and
                            g["owner_vid"] == vid and (room is None or g.get("room_id") == room))]
            STATE.joined[grantee] = [r for r in STATE.joined.get(grantee, []) if not (
                r["shared_virtual_id"] == vid and (room is None or r["room_id"] == room))]
            return self.send(200, {"ok": len(STATE.grants) != before})
        if kind == "room_invite_joined":
            return self.send(200, {"ok": True, "rooms": STATE.joined.get(b.get("grantee_account_id"), [])})
        return self.send(400, {"ok": False, "error": "unknown kind"})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_PATCH(self):
        self.handle_any("PATCH")


HANDSHAKE_TIMEOUT = 10  # seconds a client has for its TLS handshake
IDLE_TIMEOUT = 120      # seconds a connection may stay silent between requests


class TlsServer(http.server.ThreadingHTTPServer):
    """Accepts plain TCP and does the TLS handshake on the connection's own thread, so a client
    that connects and stays silent holds only that thread, never the accept loop."""
    daemon_threads = True

    def __init__(self, address, handler, ctx):
        super().__init__(address, handler)
        self.ctx = ctx

    def finish_request(self, request, client_address):
        request.settimeout(HANDSHAKE_TIMEOUT)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        try:
            tls.settimeout(IDLE_TIMEOUT)
            self.RequestHandlerClass(tls, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            self.shutdown_request(tls)


class ControlHandler(Handler):
    """The /test/ routes alone, over plain HTTP: a test's helpers script the stand-in without a
    TLS handshake per call."""

    def handle_any(self, method):
        if not urllib.parse.urlsplit(self.path).path.startswith("/test/"):
            return self.send(404, {"error": "only /test/ routes here"})
        return super().handle_any(method)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls-dir", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--login-http-port", type=int, default=None,
                    help="also serve the browser sign-in route and the web console page (/console/) over "
                         "plain HTTP on this port (0, or a port that is taken: any)")
    ap.add_argument("--control-http-port", type=int, default=None,
                    help="also serve the /test/ routes over plain HTTP on this port (0: any)")
    ap.add_argument("--state-dir", default=None, help="keep the state in DIR/state.json across restarts")
    a = ap.parse_args()
    if a.state_dir:
        global STATE_FILE
        os.makedirs(a.state_dir, mode=0o700, exist_ok=True)
        os.chmod(a.state_dir, 0o700)
        STATE_FILE = os.path.join(a.state_dir, "state.json")
        load_state()
    os.makedirs(a.tls_dir, exist_ok=True)
    crt, key = make_tls(a.tls_dir, a.host)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(crt, key)
    srv = TlsServer((a.host, a.port), Handler, ctx)
    if a.login_http_port is not None:
        global LOGIN_BASE, LOGIN_LOCAL
        try:
            login = http.server.ThreadingHTTPServer((a.host, a.login_http_port), LoginHandler)
        except OSError:
            # The port of an earlier run is taken: any other.
            login = http.server.ThreadingHTTPServer((a.host, 0), LoginHandler)
        login.daemon_threads = True
        port = login.server_address[1]
        LOGIN_BASE = "http://%s:%d" % (a.host, port)
        servers = [login]
        if a.host not in ("127.0.0.1", "localhost"):
            try:
                servers.append(http.server.ThreadingHTTPServer(("127.0.0.1", port), LoginHandler))
                servers[-1].daemon_threads = True
                LOGIN_LOCAL = "http://127.0.0.1:%d" % port
            except OSError:
                pass
        for srv_ in servers:
            threading.Thread(target=srv_.serve_forever, daemon=True).start()
        print("login %d" % port, flush=True)
    if a.control_http_port is not None:
        control = http.server.ThreadingHTTPServer((a.host, a.control_http_port), ControlHandler)
        control.daemon_threads = True
        threading.Thread(target=control.serve_forever, daemon=True).start()
        print("control %d" % control.server_address[1], flush=True)
    print("listening %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
