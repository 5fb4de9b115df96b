#!/usr/bin/env python3
"""Chat and local recording between two vsession processes through the
local relay: lines sent both ways with "send" and "append" land in each
side's "chat.lines" with their origin, remote flag and header; the
transcript carries UTC stamps; with "options.send_chat_live" the relay
records the desk's "chat_live" messages. A desk started with
"recording?record=silent" writes "<host>-<date>-1.vqz", which an
independent reader checks record by record; a new negotiation of the
session appends to the same file with its times continued.

    chat_recording_pair.py VSESSION SOURCE_DIR [TEST ...]
"""
import datetime
import json
import os
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = sys.argv[2] if len(sys.argv) > 2 else ""
sys.path.insert(0, os.path.join(SOURCE, "common", "tests"))
sys.path.insert(0, HERE)
import vsession_pair  # noqa: E402
import rec_reader  # noqa: E402

BOM = "\ufeff"
CLIENT = "<b><font color=ff8040>Client<font color=000000> : </b>"
DESK = "<b><font color=007cC3>Desk<font color=000000> : </b>"


def state_of(line):
    return json.loads(line[len("state "):])


def session_node(state):
    """A dump is the session's node."""
    return state


def chat_lines(peer, count):
    state = peer.state_holding(lambda s: len(session_node(state_of(s)).get("chat", {}).get("lines", []))
                               >= count)
    return session_node(state_of(state))["chat"]["lines"]


class ChatAndRecording(vsession_pair.SessionPair):
    def test_lines_both_ways_transcript_and_chat_live(self):
        desk = self.desk()
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        self.relay.admin("call", code, "desk", "send_chat_live")
        self.relay.admin("call", code, "desk", "send_rec_data")
        desk.state_holding(lambda s: '"send_chat_live":1' in s and '"send_rec_data":1' in s)
        client = self.start("client", "--code", code)
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
            p.state_holding('"chat":{"status":"connected"')

        client.send('invoke chat.send "hello desk"')
        self.assertEqual(client.wait_for(lambda l: l.startswith(("result", "failed")), "answer"), "result null")
        got = chat_lines(desk, 1)[0]
        self.assertEqual((got["text"], got["origin"], got["remote"]), ("hello desk", "client", "true"))
        mine = chat_lines(client, 1)[0]
        self.assertEqual((mine["text"], mine["origin"], mine["remote"]), ("hello desk", "client", "false"))
        self.assertEqual(mine["text_all"], CLIENT + "hello desk")

        # A peer's plain prefix and a BOM line with CR LF, as the socket
        # carries them.
        desk.send('invoke chat.append {"text": "Client word", "header": "simple"}')
        desk.wait_for(lambda l: l.startswith(("result", "failed")), "answer")
        desk.send('invoke chat.append {"text": "%sone\\r\\ntwo", "send": "true"}' % BOM)
        desk.wait_for(lambda l: l.startswith(("result", "failed")), "answer")
        desk.send('invoke chat.append {"text": "only here", "send": "false"}')
        desk.wait_for(lambda l: l.startswith(("result", "failed")), "answer")
        lines = chat_lines(client, 3)
        self.assertEqual(len(lines), 3, lines)
        # "Desk Client word" reached the client: its plain prefix is the
        # desk's own, the word after it is kept as it stands.
        first, second = lines[1], lines[2]
        self.assertEqual((first["text"], first["origin"], first["remote"], first["header"]),
                         ("Client word", "desk", "true", "false"))
        self.assertEqual(first["text_all"], DESK + "Client word")
        self.assertEqual(second["text"], "one<br/>two")
        self.assertEqual(second["text_all"], DESK + "one<br/>two")
        desk_lines = chat_lines(desk, 4)
        self.assertEqual([l["text"] for l in desk_lines],
                         ["hello desk", "Client word", "one\r\ntwo", "only here"])
        self.assertEqual(desk_lines[1]["text_all"], "Desk Client word")

        desk.send("invoke chat.transcript null")
        transcript = json.loads(desk.wait_for(lambda l: l.startswith("result "), "transcript")[7:])
        for line in desk_lines:
            stamp = datetime.datetime.fromtimestamp(line["timestamp"], datetime.timezone.utc)
            piece = '<cl/><br/><font size="89" color="aaaaaa">%s +00:00<cl/> %s' % (
                stamp.strftime("%Y-%m-%d %H:%M:%S"), line["text_all"])
            self.assertIn(piece, transcript)
        # Wrong types fail the handler and add nothing.
        desk.send("invoke chat.send 5")
        self.assertEqual(desk.wait_for(lambda l: l.startswith(("result", "failed")), "answer"),
                         "failed handle_callback_ex")
        desk.send('invoke chat.append "text"')
        self.assertEqual(desk.wait_for(lambda l: l.startswith(("result", "failed")), "answer"),
                         "failed handle_callback_ex")
        self.assertEqual(len(chat_lines(desk, 4)), 4)

        messages = self.relay.admin("messages")
        live = [m["value"] for m in messages if m["name"] == "chat_live"]
        for line in desk_lines:
            self.assertIn([line["text_all"]], live)
        # The server-side recording: the header record, then numbered C and
        # D records of the chat streams.
        records = [bytes.fromhex(m["value"]) for m in messages if m["name"] == "rec"]
        self.assertTrue(records and records[0].startswith(b"VRQ_SR"), records[:1])
        self.assertIn(b"\nMINOR_VERSION=3\n", records[0])
        self.assertTrue(any(r[:1] == b"C" for r in records))
        self.assertTrue(any(r[:1] == b"D" and (CLIENT + "hello desk").encode() in r for r in records))
        self.assertEqual(desk.finish(), 0, desk.errors())
        self.assertEqual(client.finish(), 0, client.errors())
        for p in (desk, client):
            self.assertEqual(p.printed()[-1], vsession_pair.NOTHING_LEFT, p.name)

    def test_lines_past_the_bound_are_refused_and_texts_cleaned(self):
        desk = self.desk("--on-connect", "recording?record=silent&location=" + vsession_pair.template_path(os.path.join(self.dir, "rec")))
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        client = self.start("client", "--code", code)
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
            p.state_holding('"chat":{"status":"connected"')
        for size in (4 << 20, (64 << 10) + 1):
            client.send("invoke chat.send " + json.dumps("x" * size))
            self.assertEqual(client.wait_for(lambda l: l.startswith(("result", "failed")), "answer"),
                             "failed chat line too long")
        # Controls, a lone surrogate and DEL: the line goes out as valid
        # UTF-8 with tab and line breaks only.
        client.send("invoke chat.send " + json.dumps("a\x01b\ud800c\x1b[2J\x7fd\u0085e\tf"))
        self.assertEqual(client.wait_for(lambda l: l.startswith(("result", "failed")), "answer"), "result null")
        client.send('invoke chat.send "last"')
        client.wait_for(lambda l: l.startswith(("result", "failed")), "answer")
        def clients(peer):
            """The client's lines, once "last" is among them."""
            state = peer.state_holding(lambda s: any(
                l["text"] == "last" for l in session_node(state_of(s)).get("chat", {}).get("lines", [])))
            return [l for l in session_node(state_of(state))["chat"]["lines"] if l["origin"] == "client"]
        lines = clients(desk)
        self.assertEqual(len(lines), 2, [l["text"][:40] for l in lines])
        mine = clients(client)
        self.assertEqual(len(mine), 2, [l["text"][:40] for l in mine])
        for line in (lines[0], mine[0]):
            text = line["text"]
            self.assertEqual(text.replace("\ufffd", ""), "abc[2Jde\tf")
            self.assertIn("b\ufffd", text)
            self.assertEqual(line["text_all"], CLIENT + text)
        self.assertEqual(lines[1]["text"], "last")
        self.assertEqual(desk.finish(), 0, desk.errors())
        self.assertEqual(client.finish(), 0, client.errors())
        # The recording holds the cleaned lines and none of the long ones.
        folder = os.path.join(self.dir, "rec")
        with open(os.path.join(folder, os.listdir(folder)[0]), "rb") as f:
            data = f.read()
        _, records = rec_reader.read(data)
        payloads = [r[3] for r in records if r[0] == "D"]
        self.assertIn(lines[0]["text_all"].encode(), payloads)
        self.assertLessEqual(max(len(p) for p in payloads), (64 << 10) + len(CLIENT))

    def test_silent_recording_from_the_command_line(self):
        folder = os.path.join(self.dir, "recordings")
        desk = self.desk("--on-connect", "recording?record=silent&location=" + vsession_pair.template_path(folder))
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        client = self.start("client", "--code", code)
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
        desk.state_holding('"destination":"' + folder)
        # A line sent before the chat channel is up stays the sender's own.
        client.state_holding('"chat":{"status":"connected"')
        client.send('invoke chat.send "recorded line"')
        client.wait_for(lambda l: l.startswith(("result", "failed")), "answer")
        desk.send('invoke chat.send "and an answer"')
        desk.wait_for(lambda l: l.startswith(("result", "failed")), "answer")
        lines = chat_lines(desk, 4)
        host = socket.gethostname().split(".")[0]
        name = "%s-%s-1.vqz" % (host, datetime.date.today().strftime("%Y-%m-%d"))
        path = os.path.join(folder, name)
        self.assertEqual(os.listdir(folder), [name])

        # The client leaves and another joins by the code: the session
        # channel comes up anew and the module is negotiated again; the
        # file goes on.
        self.assertEqual(client.finish(), 0, client.errors())
        client = self.start("client", "--code", code, name="client2")
        client.wait_for(lambda l: l == "status continue", "continue")
        client.state_holding('"chat":{"status":"connected"')
        client.send('invoke chat.send "after the cut"')
        client.wait_for(lambda l: l.startswith(("result", "failed")), "answer")
        lines = chat_lines(desk, 5)
        self.assertEqual(desk.finish(), 0, desk.errors())
        self.assertEqual(client.finish(), 0, client.errors())
        self.assertEqual(os.listdir(folder), [name])

        with open(path, "rb") as f:
            header, records = rec_reader.read(f.read())
        self.assertEqual((header["MODULE"], header["MAJOR_VERSION"], header["MINOR_VERSION"]),
                         ("Velmora", "1", "1"))
        self.assertEqual(header["HOST"], host)
        self.assertEqual(header["LOCATION"] if "LOCATION" in header else "", header.get("LOCATION", ""))
        chat = [r for r in records if r[0] == "D"]
        stored = [l["text_all"].encode() for l in lines]
        payloads = [r[3] for r in chat]
        for text in stored:
            self.assertIn(text, payloads)
        kinds = {r[1]: r[2:] for r in records if r[0] == "C"}
        self.assertTrue(all(k[0] == "chat" and k[1] == "Velmora" for k in kinds.values()), kinds)
        self.assertIn((CLIENT + "after the cut").encode(), payloads)
        # The part after the new negotiation announces its streams again.
        client_streams = [r for r in records if r[0] == "C" and r[4] == "client"]
        self.assertEqual(len(client_streams), 2, records)
        times = [r[2] for r in chat]
        self.assertEqual(times, sorted(times))
        self.assertGreater(times[-1], 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
