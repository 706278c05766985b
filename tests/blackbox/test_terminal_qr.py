"""The phone URL and its QR code on the terminal that started the program."""
import os

from netns import PeerHost
from terminal_tools import (DARK_ON_LIGHT, decode_terminal_qr, open_pty, qr_complete, read_until,
                            start_on_terminal)

INTRO = "Mit dem Handy scannen: "


def test_no_qr_code_when_standard_output_is_not_a_terminal(flitz):
    flitz.wait_log("Outbox-Ordner: ")
    flitz.stop()
    log = flitz.log_text()
    assert INTRO not in log
    assert "\x1b" not in log and "\u2580" not in log and "\u2584" not in log


def test_terminal_shows_the_phone_url_and_a_qr_code_that_decodes_to_it(make_flitz, tmp_path):
    # With a default route the phone URL carries a LAN address, as on a real
    # machine.
    with PeerHost() as peer:
        terminal = open_pty()
        master, slave = terminal
        try:
            flitz = start_on_terminal(make_flitz(wait=None), terminal)
            os.close(slave)
            text = read_until(master, qr_complete, proc=flitz.proc)
        finally:
            os.close(master)
        url = f"http://{peer.local_ip}:5757"
        assert f"{INTRO}{url}\n" in text
        assert decode_terminal_qr(text, tmp_path) == url
        # The code comes after the start-up log lines, which go to the log.
        assert text.index(INTRO) < text.index(DARK_ON_LIGHT)
        assert "Outbox-Ordner: " in flitz.log_text()
        assert flitz.stop() == 0


def test_terminal_shows_the_new_url_and_code_after_the_address_changes(make_flitz, tmp_path):
    # Started without a network, the terminal's code carries 127.0.0.1,
    # which no phone can use; the network that comes up brings a new one.
    terminal = open_pty()
    master, slave = terminal
    try:
        flitz = start_on_terminal(make_flitz(wait=None), terminal)
        os.close(slave)
        first = read_until(master, qr_complete, proc=flitz.proc)
        assert f"{INTRO}http://127.0.0.1:5757\n" in first
        with PeerHost() as peer:
            url = f"http://{peer.local_ip}:5757"
            again = read_until(master, qr_complete, proc=flitz.proc)
    finally:
        os.close(master)
    assert f"{INTRO}{url}\n" in again
    assert decode_terminal_qr(again, tmp_path) == url
    assert "LAN-IP geändert: 127.0.0.1 -> " + peer.local_ip in flitz.log_text()
    assert flitz.stop() == 0
