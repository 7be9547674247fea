#!/usr/bin/env python3
# Fetches a POP3 account's mail with the real Thunderbird, headless, in a
# fresh profile: the account is written as prefs the way the account dialog
# stores them, then Thunderbird is driven over its remote-control protocol
# (Marionette) to store the password, trust the certificate (as the user
# does when confirming the security exception) and press "Get Messages".
# Prints, one line each: "accepted FINGERPRINT" (SHA-256 of the certificate
# accepted), "alert TEXT" for each error alert Thunderbird showed, "status
# 0xNNNNNNNN" (the fetch's result code, 0 when it succeeded, and then once
# the Inbox holds --messages messages) and "inbox PATH" (its mbox file).
# Exits non-zero, with the end of Thunderbird's output, when Thunderbird
# could not be driven that far within --timeout. Whatever happens,
# Thunderbird and anything it started are ended before exit.
import argparse
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import time


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--thunderbird", default="/usr/bin/thunderbird")
    p.add_argument("--profile", required=True, help="a new, empty folder")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--security", choices=["none", "starttls"], default="none")
    p.add_argument("--certificate", help="PEM file of the server certificate to accept permanently")
    p.add_argument("--messages", type=int, required=True, help="how many messages make the fetch complete")
    p.add_argument("--timeout", type=float, default=60, help="seconds for the whole run")
    return p.parse_args()


def js(value):
    return json.dumps(value)


def write_prefs(args):
    # The account as the account dialog saves it: incoming server, port,
    # user name, connection security (0 None, 2 STARTTLS) and
    # authentication 3 ("Normal password"); everything else stays at
    # Thunderbird's defaults. The rest only keeps a headless run quiet and
    # off the network.
    server = {
        "type": "pop3",
        "hostname": args.host,
        "realhostname": args.host,
        "port": args.port,
        "userName": args.user,
        "realuserName": args.user,
        "name": "Ostrella proxy",
        "socketType": 2 if args.security == "starttls" else 0,
        "authMethod": 3,
        "directory-rel": "[ProfD]Mail/" + args.host,
    }
    prefs = {
        "mail.accountmanager.accounts": "account1,account2",
        "mail.accountmanager.defaultaccount": "account1",
        "mail.accountmanager.localfoldersserver": "server2",
        "mail.account.account1.server": "server1",
        "mail.account.account1.identities": "id1",
        "mail.account.account2.server": "server2",
        "mail.identity.id1.fullName": "Alice",
        "mail.identity.id1.useremail": "alice@example.net",
        "mail.identity.id1.valid": True,
        "mail.server.server2.type": "none",
        "mail.server.server2.hostname": "Local Folders",
        "mail.server.server2.userName": "nobody",
        "mail.server.server2.name": "Local Folders",
        "mail.server.server2.directory-rel": "[ProfD]Mail/Local Folders",
        # quiet, headless, offline apart from the account
        "marionette.port": 0,  # any free port, written to MarionetteActivePort
        "network.proxy.type": 0,  # the machine's proxy settings stay out of the test
        "mail.shell.checkDefaultClient": False,
        "mail.provider.enabled": False,
        "mail.startup.enabledMailCheckOnce": True,
        "mail.rights.override": True,
        "mail.spotlight.firstRunDone": True,
        "mail.winsearch.firstRunDone": True,
        "mailnews.start_page.enabled": False,
        "mailnews.start_page_override.mstone": "ignore",
        "browser.startup.homepage_override.mstone": "ignore",
        "app.update.disabledForTesting": True,
        "app.update.auto": False,
        "app.update.enabled": False,
        "extensions.update.enabled": False,
        "extensions.autoDisableScopes": 0,
        "extensions.getAddons.cache.enabled": False,
        "datareporting.policy.dataSubmissionEnabled": False,
        "datareporting.healthreport.uploadEnabled": False,
        "toolkit.telemetry.enabled": False,
        "toolkit.telemetry.server": "",
        "toolkit.startup.max_resumed_crashes": -1,
        "browser.safebrowsing.update.enabled": False,
        "network.captive-portal-service.enabled": False,
        "network.connectivity-service.enabled": False,
        "mail.biff.play_sound": False,
        "mail.biff.show_alert": False,
        "mail.biff.show_tray_icon": False,
        "calendar.timezone.useSystemTimezone": True,
        "messaging-system.rsexperimentloader.enabled": False,
        "mailnews.auto_config.fetchFromISP.enabled": False,
    }
    for name, value in server.items():
        prefs["mail.server.server1." + name] = value
    os.makedirs(args.profile, exist_ok=True)
    with open(os.path.join(args.profile, "user.js"), "w") as f:
        for name, value in prefs.items():
            f.write("user_pref(%s, %s);\n" % (js(name), js(value)))


class AlertShown(Exception):
    """Thunderbird showed an alert, which Marionette dismissed."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


class Marionette:
    """The remote-control protocol: "LENGTH:JSON" packets over TCP."""

    def __init__(self, port, deadline):
        self.deadline = deadline
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=self.left())
        self.buffer = b""
        self.next_id = 0
        self.read_packet()  # the greeting

    def left(self):
        return max(0.1, self.deadline - time.monotonic())

    def read_packet(self):
        while True:
            colon = self.buffer.find(b":")
            if colon > 0:
                length = int(self.buffer[:colon])
                if len(self.buffer) >= colon + 1 + length:
                    packet = self.buffer[colon + 1 : colon + 1 + length]
                    self.buffer = self.buffer[colon + 1 + length :]
                    return json.loads(packet)
            self.sock.settimeout(self.left())
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("Marionette closed the connection")
            self.buffer += chunk

    def call(self, name, params=None):
        self.next_id += 1
        data = json.dumps([0, self.next_id, name, params or {}]).encode()
        self.sock.sendall(b"%d:%s" % (len(data), data))
        while True:
            kind, msg_id, error, result = self.read_packet()
            if kind == 1 and msg_id == self.next_id:
                if error and error.get("error") == "unexpected alert open":
                    raise AlertShown(error.get("data", {}).get("text", ""))
                if error:
                    raise RuntimeError("%s: %s" % (name, error))
                return result

    def script(self, body, args=(), asynchronous=False):
        command = "WebDriver:ExecuteAsyncScript" if asynchronous else "WebDriver:ExecuteScript"
        result = self.call(command, {"script": body, "args": list(args), "sandbox": "system"})
        return result.get("value")


# Stores the password as "Remember password" in the password prompt would,
# for the origin the POP3 server looks up ("mailbox://HOST").
STORE_PASSWORD = """
const [host, user, password] = arguments;
const origin = "mailbox://" + host;
const info = Cc["@mozilla.org/login-manager/loginInfo;1"].createInstance(Ci.nsILoginInfo);
info.init(origin, null, origin, user, password, "", "");
const done = arguments[arguments.length - 1];
Services.logins.addLoginAsync(info).then(() => done(null), e => done(String(e)));
"""

# Accepts the certificate permanently for host:port, as the user does by
# confirming the security exception Thunderbird shows on the first fetch.
TRUST_CERTIFICATE = """
const [host, port, der] = arguments;
const certdb = Cc["@mozilla.org/security/x509certdb;1"].getService(Ci.nsIX509CertDB);
const cert = certdb.constructX509FromBase64(der);
const overrides = Cc["@mozilla.org/security/certoverride;1"].getService(Ci.nsICertOverrideService);
overrides.rememberValidityOverride(host, port, {}, cert, false);
return cert.sha256Fingerprint;
"""

# "Get Messages" for the account. The fetch's result code (0 on success)
# is kept for FETCH_STATUS: an error alert Thunderbird shows would end a
# script waiting for it.
GET_MESSAGES = """
const { MailServices } = ChromeUtils.importESModule("resource:///modules/MailServices.sys.mjs");
const server = MailServices.accounts.getAccount("account1").incomingServer;
const inbox = server.rootFolder.getFolderWithFlags(Ci.nsMsgFolderFlags.Inbox);
globalThis.fetchStatus = null;
server.getNewMessages(inbox, null, {
  QueryInterface: ChromeUtils.generateQI(["nsIUrlListener"]),
  OnStartRunningUrl() {},
  OnStopRunningUrl(url, status) { globalThis.fetchStatus = status; },
});
"""
FETCH_STATUS = "return globalThis.fetchStatus;"


def count_messages(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return 0
    return int(data.startswith(b"From ")) + data.count(b"\nFrom ")


def run(args, deadline, log):
    env = dict(os.environ)
    home = env.get("HOME", args.profile)
    env.update({
        "MOZ_HEADLESS": "1",
        "MOZ_CRASHREPORTER_DISABLE": "1",
        "MOZ_DISABLE_AUTO_SAFE_MODE": "1",
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
    })
    tb = subprocess.Popen(
        [args.thunderbird, "--headless", "--no-remote", "--new-instance", "--profile", args.profile,
         "--marionette", "--remote-allow-system-access"],
        env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        port_file = os.path.join(args.profile, "MarionetteActivePort")
        port = None
        while port is None:
            if tb.poll() is not None:
                raise RuntimeError("Thunderbird exited with %d before it listened" % tb.returncode)
            if time.monotonic() > deadline:
                raise RuntimeError("Thunderbird did not open its remote-control port in time")
            try:
                with open(port_file) as f:
                    port = int(f.read().strip())
            except (OSError, ValueError):
                time.sleep(0.05)
        m = Marionette(port, deadline)
        m.call("WebDriver:NewSession", {"capabilities": {}})
        m.call("Marionette:SetContext", {"value": "chrome"})
        m.call("WebDriver:SetTimeouts", {"script": int(max(1, deadline - time.monotonic()) * 1000)})
        if args.certificate:
            with open(args.certificate) as f:
                pem = f.read()
            der = "".join(l for l in pem.splitlines() if l and not l.startswith("-----"))
            base64.b64decode(der)  # a garbled file fails here, not in Thunderbird
            print("accepted", m.script(TRUST_CERTIFICATE, [args.host, args.port, der]))
        error = m.script(STORE_PASSWORD, [args.host, args.user, args.password], asynchronous=True)
        if error:
            raise RuntimeError("storing the password failed: " + error)
        m.script(GET_MESSAGES)
        status = None
        while status is None:
            if time.monotonic() > deadline:
                raise RuntimeError("Get Messages did not finish in time")
            try:
                status = m.script(FETCH_STATUS)
            except AlertShown as alert:
                print("alert", alert.text)  # dismissed: it tells why the fetch failed
            if status is None:
                time.sleep(0.05)
        inbox = os.path.join(args.profile, "Mail", args.host, "Inbox")
        if status == 0:
            # The fetch is over; the mbox may still be written behind it.
            while count_messages(inbox) < args.messages:
                if time.monotonic() > deadline:
                    raise RuntimeError("Inbox holds %d of %d messages" % (count_messages(inbox), args.messages))
                time.sleep(0.05)
        print("status 0x%08x" % (status & 0xFFFFFFFF))
        print("inbox", inbox)
        try:
            m.call("Marionette:Quit", {"flags": ["eForceQuit"]})
        except (RuntimeError, OSError):
            pass  # the connection may close before the answer arrives
        try:
            tb.wait(timeout=max(0.1, min(10, deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            pass
    finally:
        # Thunderbird, and whatever it started, in its own process group.
        try:
            os.killpg(tb.pid, signal.SIGTERM)
            tb.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(tb.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        tb.wait()


def main():
    args = parse_args()
    deadline = time.monotonic() + args.timeout
    write_prefs(args)
    with open(args.profile + ".log", "w+") as log:
        try:
            run(args, deadline, log)
            return 0
        except Exception as e:  # noqa: BLE001 - any failure is reported with Thunderbird's output
            log.flush()
            log.seek(0)
            # GTK's complaints about the missing screen are left out.
            lines = [l for l in log.read().splitlines() if l.strip() and "Gtk-" not in l and "gtk_" not in l]
            sys.stderr.write("thunderbird_fetch: %s\n--- Thunderbird's output, the end ---\n%s\n"
                             % (e, "\n".join(lines[-40:])))
            return 1


if __name__ == "__main__":
    sys.exit(main())
