#!/usr/bin/python3
"""The Feedback panel and the feedback-manager window against a real feedback
service (zav --zav-feedback) mailing through a loopback SMTP server over
implicit TLS, under Xvfb, in a keyring session of its own (run through
scripts/keyring-session.sh).

usage: keyring-session.sh feedback_service_window_test.py BUILD_DIR [ARTIFACTS_DIR]

The user connects by e-mail; the service asks for a code, which arrives by
mail and is entered in the panel. A message with a picture chosen in the
panel is sent; the manager window, connected with the administrator token,
sees the conversation with its picture and answers; the user's panel then
shows the answer and, when the page starts again, the settings tab its
unread badge. The windows reach
the service through the clients' test address (ZAV_FEEDBACK_TEST_URL).
Screenshots go to ARTIFACTS_DIR (default BUILD_DIR/artifacts/feedback-service).
"""
import email
import email.policy
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

import window_road_test as road  # noqa: E402
import window_test as wt  # noqa: E402

fail = wt.fail
ADMIN = "A" * 48
SECRET = "s" * 48
ADDRESS = "someone@example.org"


class SmtpServer:
    """Implicit TLS on 127.0.0.1 under a throw-away certificate that is its
    own authority; takes AUTH PLAIN and keeps every message's data."""

    def __init__(self, folder):
        self.ca = os.path.join(folder, "smtp.pem")
        key = os.path.join(folder, "smtp.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", key, "-out", self.ca],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(self.ca, key)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.messages = []
        self.arrived = threading.Condition()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                with self.context.wrap_socket(client, server_side=True) as tls:
                    self.session(tls.makefile("rwb"))
            except (OSError, ssl.SSLError):
                pass

    def session(self, stream):
        def say(text):
            stream.write(text.encode() + b"\r\n")
            stream.flush()
        say("220 127.0.0.1 ESMTP test")
        while True:
            line = stream.readline()
            if not line:
                return
            verb = line.decode(errors="replace").strip().split(" ")[0].upper()
            if verb in ("EHLO", "HELO"):
                say("250-127.0.0.1\r\n250 AUTH PLAIN")
            elif verb == "AUTH":
                if len(line.split()) < 3:
                    say("334 ")
                    stream.readline()
                say("235 accepted")
            elif verb in ("MAIL", "RCPT", "RSET", "NOOP"):
                say("250 ok")
            elif verb == "DATA":
                say("354 go on")
                data = b""
                while True:
                    chunk = stream.readline()
                    if not chunk or chunk == b".\r\n":
                        break
                    data += chunk[1:] if chunk.startswith(b"..") else chunk
                with self.arrived:
                    self.messages.append(data)
                    self.arrived.notify_all()
                say("250 queued")
            elif verb == "QUIT":
                say("221 bye")
                return
            else:
                say("502 no")

    def wait_text(self, count, log, timeout=30):
        """The decoded text of message `count` (1-based) once it arrived."""
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.messages) >= count, timeout):
                fail("mail %d did not arrive; the service wrote:\n%s" % (count, "\n".join(log.snapshot()[-20:])))
            message = email.message_from_bytes(self.messages[count - 1], policy=email.policy.default)
        return "".join(part.get_content() for part in message.walk() if part.get_content_type() == "text/plain")


def start_service(build, temp, smtp):
    with open(os.path.join(temp, "mail.py"), "w") as f:
        f.write("SMTP_SERVER = '127.0.0.1'\nSMTP_PORT = %d\nSENDER_EMAIL = 'staff@zav.example.test'\n"
                "SENDER_PASSWORD = r'mail-secret'\n" % smtp.port)
    os.makedirs(os.path.join(temp, "service"))
    config = os.path.join(temp, "feedback.json")
    with open(os.open(config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        json.dump({"database": os.path.join(temp, "service", "feedback.sqlite3"), "secret": SECRET,
                   "admin_token": ADMIN, "port": 0, "mail_script": os.path.join(temp, "mail.py"),
                   "mail_ca_file": smtp.ca}, f)
    service = subprocess.Popen([os.path.join(build, "zav"), "--zav-feedback", "--config", config, "--managed"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=temp)
    ready = wt.Lines(service.stdout).wait_for('{"', 30)
    return service, wt.Lines(service.stderr), json.loads(ready)["url"] + "/api/v1/feedback"


def typed(page, selector, value):
    page.js("""(() => { const e = document.querySelector('%s'); e.value = '%s';
                 e.dispatchEvent(new Event('input')); })()""" % (selector, value))


# A picture drawn in the page and chosen through the hidden file input.
CHOOSE_PICTURE = """(async () => {
  const c = document.createElement('canvas'); c.width = 96; c.height = 64;
  const g = c.getContext('2d'); g.fillStyle = '#2a6'; g.fillRect(0, 0, 96, 64);
  g.fillStyle = '#fff'; g.fillRect(20, 16, 40, 24);
  const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
  const t = new DataTransfer(); t.items.add(new File([blob], 'shot.png', {type: 'image/png'}));
  const input = document.querySelector('%s'); input.files = t.files;
  input.dispatchEvent(new Event('change')); return true; })()"""


def main():
    if not os.environ.get("ZAV_KEYRING_SESSION"):
        fail("run this test through scripts/keyring-session.sh")
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "feedback-service")
    os.makedirs(artifacts, exist_ok=True)
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-feedback-service-", dir="/tmp")
    shell = manager = service = None
    try:
        smtp = SmtpServer(temp)
        service, service_log, base = start_service(build, temp, smtp)
        test_env = {"ZAV_FEEDBACK_TEST_URL": base}

        # The user: connect by address and mailed code, then write with a picture.
        shell, lines, page = road.start_window(build, temp, display_name, artifacts, extra_env=test_env,
                                               wait_service=False)
        page.wait("document.querySelector('.app-shell') && !!window.qt", "the page", road.START_TIMEOUT)
        page.wait("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled",
                  "the channel's files object")
        page.click("nav button[data-view=settings]")
        page.wait("!!document.querySelector('#feedback-email')", "the feedback panel's form")
        typed(page, "#feedback-email", ADDRESS)
        page.click("#feedback-connect")
        page.wait("!!document.querySelector('#feedback-send-code')", "the request for a code", 30)
        page.click("#feedback-send-code")
        code = re.search(r"\b(\d{6})\b", smtp.wait_text(1, service_log))
        if not code:
            fail("no code in the mail: %r" % smtp.wait_text(1, service_log))
        page.wait("!!document.querySelector('#feedback-code')", "the code field")
        typed(page, "#feedback-code", code.group(1))
        page.click("#feedback-verify")
        page.wait("!!document.querySelector('#feedback-draft')", "the conversation after the code", 30)
        page.js("""(() => { const d = document.querySelector('#feedback-draft'); d.value = 'The plot is empty.';
                     d.dispatchEvent(new Event('input')); })()""")
        page.wait(CHOOSE_PICTURE % "#feedback-files", "the chosen picture")
        page.wait("document.querySelectorAll('#feedback-panel .feedback-chip').length === 1", "the picture's chip")
        page.click("#feedback-send")
        sent = page.wait("document.querySelectorAll('#feedback-messages .mine img.feedback-image').length === 1 ? 'sent'"
                         " : (document.querySelector('#feedback-error') || {}).textContent", "the sent message", 30)
        if sent != "sent":
            page.shot("feedback-service-refused.png")
            fail("the message was not sent: %r; the service wrote:\n%s" % (sent, "\n".join(service_log.snapshot()[-20:])))

        # Staff: the manager window connects with the administrator token and answers.
        port = wt.free_port()
        env = {k: v for k, v in os.environ.items() if k not in road.DESKTOP_VARIABLES}
        for name in ("XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"):
            path = os.path.join(temp, "staff", name.lower())
            os.makedirs(path, mode=0o700)
            env[name] = path
        env.update(test_env, DISPLAY=display_name, QT_QPA_PLATFORM="xcb", QTWEBENGINE_DISABLE_SANDBOX="1",
                   TMPDIR=os.path.join(temp, "staff"), QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % port)
        manager = subprocess.Popen([os.path.join(build, "zav"), "--feedback-manager"], env=env, cwd=temp,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wt.Lines(manager.stderr).wait_for("DevTools listening on", road.START_TIMEOUT)
        staff = road.Page(wt.DevTools(port), artifacts)
        staff.wait("!!window.qt && (document.querySelector('#manager-base') || {}).value === '%s'" % base,
                   "the manager's form with the test address", road.START_TIMEOUT)
        typed(staff, "#manager-token", ADMIN)
        staff.click("#manager-connect")
        listed = staff.wait("document.querySelector('#manager-conversations li[data-owner]') ? 'listed'"
                            " : (document.querySelector('#manager-error') || {}).textContent", "the user's conversation", 30)
        if listed != "listed":
            staff.shot("feedback-service-manager-refused.png")
            fail("the manager did not connect: %r" % listed)
        staff.click("#manager-conversations li[data-owner]")
        staff.wait("[...document.querySelectorAll('#manager-messages img')].some((i) => i.naturalWidth === 96)",
                   "the user's picture in the manager", 30)
        staff.js("""(() => { const d = document.querySelector('.manager-conversation textarea'); d.value = 'Thanks, looking.';
                      d.dispatchEvent(new Event('input')); })()""")
        staff.click("#manager-send")
        staff.wait("[...document.querySelectorAll('#manager-messages li')].some((l) => l.textContent.includes('Thanks, looking.'))",
                   "the answer in the manager", 30)
        staff.shot("feedback-service-manager.png")

        # The user's window asks for unread answers when its page starts: the
        # page again, on the files view, carries the badge on the settings tab.
        page.js("location.reload()")
        page.wait("document.querySelector('.app-shell') && !!window.qt && "
                  "!!document.querySelector('nav button[data-view=files]')", "the page again", road.START_TIMEOUT)
        badge = page.wait("(document.querySelector('#feedback-nav-badge') || {}).textContent",
                          "the unread badge on the settings tab", 30)
        if badge.strip() != "1":
            fail("badge shows %r" % badge)
        page.shot("feedback-service-badge.png")
        page.click("nav button[data-view=settings]")
        page.wait("[...document.querySelectorAll('#feedback-messages .theirs')].some((l) => l.textContent.includes('Thanks, looking.'))",
                  "the answer in the panel", 30)
        page.js("document.querySelector('#feedback-panel').scrollIntoView()")
        page.shot("feedback-service-panel.png")
        print("feedback service window: code %s by mail, message with a picture sent, answered from the manager, "
              "badge %s; screenshots in %s" % (code.group(1), badge.strip(), artifacts))
    finally:
        if manager is not None and manager.poll() is None:
            manager.kill()
            manager.wait()
        if service is not None:
            service.stdin.close()
            try:
                service.wait(30)
            except subprocess.TimeoutExpired:
                service.kill()
                service.wait()
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    main()
