#!/usr/bin/python3
"""Drives the recording page in a real headless Chromium whose microphone is a
fixture WAV, through a list of steps in one browser session:
  token:<text>   types the token into its field
  record:<secs>  presses the record button, lets it record for that much wall
                 time (the progress bar tells), presses it again
  file:<path>    picks that audio file
After each record or file step it waits for the result area and prints
"TEXT <text>"; after a token step "STORED <what local storage holds>". On any
failure it prints "FAIL <why>" and exits 1. Standard library only: the
DevTools protocol over a small WebSocket client.

usage: lan_browser.py <chromium> <page url> <microphone wav> <profile dir> <step>...
"""
import base64
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.request

BOUND = 120  # seconds for each wait: a loaded 2-core machine


class WebSocket:
    def __init__(self, url):
        assert url.startswith('ws://')
        hostport, _, path = url[5:].partition('/')
        host, _, port = hostport.partition(':')
        self.sock = socket.create_connection((host, int(port)), timeout=BOUND)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f'GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n'
                           f'Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n'
                           'Sec-WebSocket-Version: 13\r\n\r\n').encode())
        head = b''
        while b'\r\n\r\n' not in head:
            part = self.sock.recv(1)
            if not part:
                raise RuntimeError('websocket handshake closed')
            head += part
        if b' 101 ' not in head.split(b'\r\n')[0]:
            raise RuntimeError('websocket handshake: ' + head.decode(errors='replace'))
        self.next_id = 0

    def _exact(self, n):
        data = b''
        while len(data) < n:
            part = self.sock.recv(n - len(data))
            if not part:
                raise RuntimeError('websocket closed')
            data += part
        return data

    def send(self, obj):
        payload = json.dumps(obj).encode()
        head = bytearray([0x81])
        n = len(payload)
        if n < 126:
            head.append(0x80 | n)
        elif n < 65536:
            head.append(0x80 | 126)
            head += struct.pack('>H', n)
        else:
            head.append(0x80 | 127)
            head += struct.pack('>Q', n)
        mask = os.urandom(4)
        self.sock.sendall(bytes(head) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def recv(self):
        message = b''
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack('>H', self._exact(2))[0]
            elif n == 127:
                n = struct.unpack('>Q', self._exact(8))[0]
            data = self._exact(n)
            opcode = b0 & 0x0F
            if opcode == 8:
                raise RuntimeError('websocket closed by the browser')
            if opcode in (0, 1, 2):
                message += data
                if b0 & 0x80:
                    return json.loads(message)

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.send({'id': my_id, 'method': method, 'params': params})
        while True:
            msg = self.recv()
            if msg.get('id') == my_id:
                if 'error' in msg:
                    raise RuntimeError(f'{method}: {msg["error"]}')
                return msg.get('result', {})


def evaluate(ws, expression):
    r = ws.call('Runtime.evaluate', expression=expression, returnByValue=True, awaitPromise=True,
                userGesture=True)
    if 'exceptionDetails' in r:
        raise RuntimeError(f'{expression}: {r["exceptionDetails"]}')
    return r['result'].get('value')


def wait_for(ws, expression, what):
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        value = evaluate(ws, expression)
        if value:
            return value
        time.sleep(0.1)
    hint = evaluate(ws, "document.getElementById('hint').textContent")
    raise RuntimeError(f'timed out waiting for {what}; the page says: {hint}')


def main():
    chromium, url, wav, profile = sys.argv[1:5]
    steps = sys.argv[5:]
    args = [chromium, '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
            '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-extensions',
            '--no-default-browser-check', f'--user-data-dir={profile}', '--remote-debugging-port=0',
            '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
            f'--use-file-for-fake-audio-capture={wav}', '--autoplay-policy=no-user-gesture-required',
            'about:blank']
    browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        # The browser names its DevTools port in the profile once it listens.
        port_file = os.path.join(profile, 'DevToolsActivePort')
        deadline = time.monotonic() + BOUND
        port = None
        while port is None:
            if browser.poll() is not None:
                raise RuntimeError(f'chromium exited with {browser.returncode}')
            if time.monotonic() > deadline:
                raise RuntimeError('chromium did not open its DevTools port')
            try:
                with open(port_file) as f:
                    first = f.readline().strip()
                port = int(first) if first else None
            except (OSError, ValueError):
                pass
            if port is None:
                time.sleep(0.1)
        with urllib.request.urlopen(f'http://127.0.0.1:{port}/json/list', timeout=BOUND) as r:
            pages = [t for t in json.load(r) if t.get('type') == 'page']
        ws = WebSocket(pages[0]['webSocketDebuggerUrl'])
        ws.call('Page.enable')
        ws.call('Page.navigate', url=url)
        wait_for(ws, "document.readyState === 'complete' && location.href.startsWith('http') && "
                     "!!document.getElementById('rec')", 'the page')

        for step in steps:
            kind, _, arg = step.partition(':')
            if kind == 'token':
                evaluate(ws, "(function (t) { var f = document.getElementById('token'); f.value = t; "
                             "f.dispatchEvent(new Event('input')); })(" + json.dumps(arg) + ")")
                print('STORED ' + str(evaluate(ws, "localStorage.getItem('dorv_token')")))
                continue
            evaluate(ws, "document.getElementById('clear').click()")
            if kind == 'record':
                evaluate(ws, "document.getElementById('rec').click()")
                wait_for(ws, "document.getElementById('rec').textContent === '正在录…点一下停止'",
                         'the recording to start')
                # The progress bar follows the recording's wall time (60 s is 100 %).
                wait_for(ws, f"parseFloat(document.getElementById('bar').style.width) >= {float(arg) / 60 * 100}",
                         'the recording time')
                evaluate(ws, "document.getElementById('rec').click()")
            elif kind == 'file':
                root = ws.call('DOM.getDocument')['root']['nodeId']
                node = ws.call('DOM.querySelector', nodeId=root, selector='#file')['nodeId']
                ws.call('DOM.setFileInputFiles', files=[os.path.abspath(arg)], nodeId=node)
            else:
                raise RuntimeError('unknown step ' + step)
            text = wait_for(ws, "document.getElementById('out').textContent", 'the result of ' + step)
            print('TEXT ' + text)
            print('HINT ' + evaluate(ws, "document.getElementById('hint').textContent"))
            sys.stdout.flush()
        return 0
    except Exception as e:  # reported to the test, which fails with it
        print(f'FAIL {e}')
        return 1
    finally:
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        browser.wait()


if __name__ == '__main__':
    sys.exit(main())
