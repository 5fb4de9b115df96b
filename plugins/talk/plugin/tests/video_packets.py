#!/usr/bin/env python3
"""The video peer packets of the format exchange and the codec negotiation,
written with the relay's own message encoder (relay/vrelay/packet.py), not
the C++ framework, from the codec table as the peer protocol gives it.

    video_packets.py SOURCE_DIR

prints "NAME HEX" lines, one per packet, and "done".
"""
import os
import sys

sys.path.insert(0, os.path.join(sys.argv[1], "relay"))
from vrelay.packet import Writer  # noqa: E402

TABLE = [
    {"Description": "Default Video Quality (160 kBps)", "Short": "160 KB / sec", "Quality": "video",
     "VideoSize": "320,240", "CodecName": "vp8-libvpx", "CodecFormat": "320,240/160/10", "id": "1", "Using": "1"},
    {"Description": "Snapshot High Quality (4 KB / sec)", "Short": "4 KB / sec", "VideoSize": "160,120",
     "CodecName": "libjpeg-normal", "CodecFormat": "160,120/70/1", "iconic": "true", "ShowPriority": "0",
     "settings": "jpg-70", "id": "2", "Using": "0"},
    {"Description": "Snapshot Medium Quality (2 KB / sec)", "Short": "2 KB / sec", "VideoSize": "160,120",
     "CodecName": "libjpeg-normal", "CodecFormat": "160,120/20/1", "iconic": "true", "ShowPriority": "10",
     "settings": "jpg-20", "id": "3", "Using": "0"},
    {"Description": "Snapshot Low Quality (2 KB / 5 sec)", "Short": "2 KB / 5 sec", "Quality": "icon",
     "VideoSize": "160,120", "CodecName": "libjpeg-normal", "CodecFormat": "160,120/20/5", "iconic": "true",
     "ShowPriority": "0", "settings": "jpg-20/5", "id": "4", "Using": "0"},
]

# A peer's list with rows this side refuses: an unknown codec, then sizes,
# rates and intervals out of bounds, a missing size, each only marked.
HOSTILE = [
    {"CodecName": "h264", "CodecFormat": "320,240/160/10", "VideoSize": "320,240"},
    {"CodecName": "vp8-libvpx", "CodecFormat": "0,0/160/10", "VideoSize": "320,240"},
    {"CodecName": "vp8-libvpx", "CodecFormat": "320,240/160/0", "VideoSize": "320,240"},
    {"CodecName": "libjpeg-normal", "CodecFormat": "65000,65000/70/1", "VideoSize": "160,120"},
    {"CodecName": "vp8-libvpx", "CodecFormat": "321,240/160/10", "VideoSize": "320,240"},
    {"CodecName": "vp8-libvpx", "CodecFormat": "320,240/0/10", "VideoSize": "320,240"},
    {"CodecName": "vp8-libvpx", "CodecFormat": "320,240/160/10", "VideoSize": "0,0"},
    {"CodecName": "vp8-libvpx", "CodecFormat": "320,240/160", "VideoSize": "320,240"},
    {"CodecName": "vp8-libvpx", "CodecFormat": "320,240/160/10"},
    {"CodecName": "vp8-libvpx", "CodecFormat": "16,16/160/10", "VideoSize": "16,16"},
]
GOOD_HOSTILE = {9}


def formats(command, rows):
    return Writer().map_list(rows).str(command).bytes()


def annotated(rows, good):
    out = []
    for i, row in enumerate(rows):
        r = dict(row)
        r.setdefault("CodecName", "")
        r.setdefault("CodecFormat", "")
        r["enabled"] = "1" if i in good else "0"
        r["id"] = str(i)
        if i not in good:
            r["disabled"] = ""
        out.append(r)
    return out


def codec(command, row):
    return Writer().str(row["CodecFormat"]).str(row["CodecName"]).str(command).bytes()


def main():
    answer = annotated(TABLE, {0, 1, 2, 3})
    packets = [
        ("my_formats", formats("my_formats", TABLE)),
        ("your_formats", formats("your_formats", answer)),
        ("old_playback", codec("set_playback_codec", answer[0])),
        ("old_recording", codec("set_recording_codec", answer[0])),
        ("hostile", formats("my_formats", HOSTILE)),
        ("hostile_answer", formats("your_formats", annotated(HOSTILE, GOOD_HOSTILE))),
        ("start_playback", codec("set_playback_codec", TABLE[0])),
        ("player_start", Writer().str("player_start").bytes()),
        ("encoder_start", Writer().str_map(answer[0]).str("encoder_start").bytes()),
        ("jpeg_recording", codec("set_recording_codec", answer[1])),
        ("jpeg_encoder_start", Writer().str_map(answer[1]).str("encoder_start").bytes()),
        ("too_many", formats("my_formats", [TABLE[0]] * 17)),
    ]
    for name, data in packets:
        print(name, data.hex())
    print("done")


if __name__ == "__main__":
    main()
