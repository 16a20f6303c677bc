#!/usr/bin/env python3
"""Writes the seeds of the dispatcher's fuzz target into corpus/dispatcher/: one well-formed
message of every type the program's areas declare and of the link's own types (one message per
line is what the target reads), a few runs with each kind of step, and one session that mixes
them. Run it again after a type is added: python3 tests/fuzz/dispatcher_seeds.py"""
import base64
import hashlib
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "dispatcher")

CERT = "a" * 64
CHUNK = bytes(range(256)) * 16  # 4 KiB: its frame is large enough to move the session's decoding off the server queue

SEEDS = {
    # The link's own.
    "ping": [{"t": "ping", "id": 1, "ts": 5}],
    "held": [{"t": "held"}],
    "bye": [{"t": "bye", "reason": "phone closing"}],
    # Requests.
    "apps.list": [{"t": "apps.list", "id": 1, "offset": 0}],
    "phone.info": [{"t": "phone.info", "id": 2, "name": "Phone", "model": "iPhone", "os": "17.0"}],
    "wake.send": [{"t": "wake.send", "id": 3, "macs": ["aa:bb:cc:dd:ee:ff"], "hosts": ["192.168.1.255"]}],
    "clip.set": [{"t": "clip.set", "id": 4, "text": "hello from the phone"}],
    "clip.get": [{"t": "clip.get", "id": 5}],
    "clip.decline": [{"t": "clip.decline", "push": 1}],
    "shortcuts.list": [{"t": "shortcuts.list", "id": 6}],
    "cmd.list": [{"t": "cmd.list", "id": 7}],
    "cmd.propose": [{"t": "cmd.propose", "id": 8, "name": "Build", "kind": "shell", "text": "make -C ~/src"}],
    "timer.cancel": [{"t": "timer.cancel", "id": 9, "key": "k"}],
    "sub": [{"t": "sub", "id": 10, "topics": ["volume", "mic", "audio", "mixer", "now_playing", "notes", "screens",
                                              "stats", "streaming", "stream_meters", "front_app"]}],
    "files.list": [{"t": "files.list", "id": 11}],
    "file.get": [{"t": "file.get", "id": 12, "name": "report.pdf"}],
    "file.take": [{"t": "file.take", "id": 13, "push": 1}],
    "file.decline": [{"t": "file.decline", "push": 1}],
    "dl.ack": [{"t": "dl.ack", "id": 12, "seq": 0}],
    "file.cancel": [{"t": "file.cancel", "id": 14}],
    "file.begin": [{"t": "file.begin", "id": 15, "name": "notes.txt", "size": 3}],
    "file.chunk": [{"t": "file.begin", "id": 16, "name": "bytes.bin", "size": len(CHUNK)},
                   {"t": "file.chunk", "id": 16, "seq": 0, "data": base64.b64encode(CHUNK).decode()},
                   {"t": "file.end", "id": 16, "sha256": hashlib.sha256(CHUNK).hexdigest()}],
    "file.end": [{"t": "file.begin", "id": 17, "name": "abc.txt", "size": 3},
                 {"t": "file.chunk", "id": 17, "seq": 0, "data": base64.b64encode(b"abc").decode()},
                 {"t": "file.end", "id": 17, "sha256": hashlib.sha256(b"abc").hexdigest()}],
    "tv.find": [{"t": "tv.find", "id": 18, "ssdp": ["urn:lge-com:service:webos-second-screen:1"], "seconds": 2}],
    "tv.add": [{"t": "tv.add", "id": 19, "brand": "lg", "address": "192.168.1.40", "cert": CERT, "name": "Den"}],
    "tv.remove": [{"t": "tv.remove", "id": 20, "cert": CERT}],
    # Input.
    "ptr.move": [{"t": "ptr.move", "dx": 10, "dy": -5.5}],
    "ptr.click": [{"t": "ptr.click", "b": "right", "n": 2}],
    "ptr.down": [{"t": "ptr.down", "b": "left"}, {"t": "ptr.up", "b": "left"}],
    "ptr.up": [{"t": "ptr.up"}],
    "ptr.scroll": [{"t": "ptr.scroll", "dx": 0.5, "dy": -3}],
    "ptr.zoom": [{"t": "ptr.zoom", "dir": "in", "id": 21}],
    "key.tap": [{"t": "key.tap", "k": "a", "mods": ["cmd"]}],
    "key.down": [{"t": "key.down", "k": "left", "mods": ["shift"]}, {"t": "key.up", "k": "left"}],
    "key.up": [{"t": "key.up", "k": "b", "id": 22}],
    "text.type": [{"t": "text.type", "s": "héllo", "id": 23}],
    # Runs: a catalogue action, each kind of Mac step, a button timer, a TV step, the streaming apps.
    "run.action": [{"t": "run", "id": 30, "steps": [{"action": "media.set_volume", "params": {"level": 40}}]}],
    "run.steps": [{"t": "run", "id": 31, "steps": [
        {"keys": "cmd+space"}, {"text": "hi"}, {"click": "right"}, {"wait": 100}, {"media": "play_pause"},
        {"open_url": "https://example.com"}, {"open_app": "com.apple.Safari"}, {"open_folder": "~/Downloads"},
        {"menu": ["File", "New Window"], "app_name": "Safari"}, {"native": "system.show_desktop"}]}],
    "run.timer": [{"t": "run", "id": 32, "steps": [{"timer": 60}, {"keys": "cmd+b"}], "timer_key": "late"}],
    "run.tv": [{"t": "run", "id": 33, "steps": [{"tv": "tv.off", "tv_cert": CERT}], "timer_key": "k", "delay_ms": 0}],
    "run.streaming": [{"t": "run", "id": 34, "steps": [{"action": "stream.switch_scene", "params": {"scene": "Break"}}]}],
    "run.power": [{"t": "run", "id": 35, "steps": [{"action": "power.lock_timer", "params": {"minutes": 1}}]}],
    "run.cmd": [{"t": "run", "id": 36, "steps": [{"cmd": "c_aaaaaaaa"}]}],
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    mixed = []
    for name, messages in SEEDS.items():
        lines = [json.dumps(m, ensure_ascii=False, separators=(",", ":")) for m in messages]
        with open(os.path.join(OUT, name), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        if name != "bye" and not name.startswith("file.chunk"):
            mixed.extend(lines)
    with open(os.path.join(OUT, "session"), "w", encoding="utf-8") as f:
        f.write("\n".join(mixed) + "\n")


if __name__ == "__main__":
    main()
