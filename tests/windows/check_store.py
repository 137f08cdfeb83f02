#!/usr/bin/env python3
"""check_store.py STORE MEDIA WINDOWS_MEDIA DEVICE - the records `korvane serve` stored for session.vbs.

Every accepted call of the script's session must be there, in order, under one session, with
the values the script passed (numbers coerced from what VBScript sent) and each attached file
stored byte for byte. Prints one line per record and closes with "N passed, N failed".
"""
import json
import os
import sys

store, media, windows_media, device = sys.argv[1:5]

# operation, fields that must hold these values, attached files (source names) in order
EXPECTED = [
    ("InitTrans", {"strDeviceId": device}, []),
    ("QuerySyncTime", {}, []),
    ("QueryLimitSpeed", {"strDeviceId": device, "strCarType": "K33"}, []),
    ("QueryViolateSpeed", {"strDirectId": "01"}, []),
    ("WriteDeviceStatus", {"strTemperature": "21.5"}, []),
    ("WriteVehicleInfo", {"lSpeed": "92", "lLargeLimitSpeed": "60", "lCarLength": "450",
                          "strLicense": "AB1234", "strPicLocalPath1": windows_media + "\\pic1.jpg"}, []),
    ("WriteFlux", {"lFlux": "42", "strDriveWayId": "1"}, []),
    ("SyncWriteVehicleInfo", {"lSpeed": "88"}, ["pic1.jpg", "pic2.jpg", "pic3.jpg"]),
    ("WriteAlarmInfo", {"strPlaceName": "Main St", "strAlarmDateTime": "2026-12-16 08:00:04"}, []),
    ("WriteMoveEPVInfo", {"lSpeed": "-1", "strVioPlaceID": "P02", "lLargeLimSpeed": "60"}, []),
    ("WriteEnvStatus", {"strEnvId": "E01"}, []),
    ("NWriteDeviceStatus", {"strTemperature": "22.0"}, []),
    ("WriteEPVBaseInfo", {"lSpeed": "70"}, []),
    ("WriteVioInfo", {"lSpeed": "99", "strVioPlaceName": "Bridge"}, []),
    ("NWriteVehicleInfo", {"strCarColor": "W"}, []),
    ("NSyncWriteVehicleInfo", {"strPicLocalPath1": "", "strPicLocalPath7": windows_media + "\\pic1.jpg"}, ["pic1.jpg"]),
    ("writeMobileEPVInfo", {"lRoadKLMS": "12", "lRoadMs": "300", "strXieJingName": "Li"},
     ["pic1.jpg", "pic2.jpg", "clip.avi"]),
    ("CloseTrans", {}, []),
]

passed = failed = 0


def check(what, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
    print(("PASS " if ok else "FAIL ") + what + (": " + detail if detail else ""))


with open(os.path.join(store, "records.jsonl"), encoding="utf-8") as f:
    records = [json.loads(line) for line in f if line.strip()]
check("one record per accepted call", len(records) == len(EXPECTED), "%d records" % len(records))
session = records[0]["session"] if records else None
for record, (operation, fields, files) in zip(records, EXPECTED):
    problems = []
    if record["operation"] != operation:
        problems.append("operation " + record["operation"])
    expected_device = None if operation == "WriteEnvStatus" else device
    if record["device"] != expected_device:
        problems.append("device %r" % record["device"])
    if operation != "WriteEnvStatus" and record["session"] != session:
        problems.append("session %r" % record["session"])
    for name, value in fields.items():
        if record["fields"].get(name) != value:
            problems.append("%s=%r" % (name, record["fields"].get(name)))
    attachments = record.get("attachments", [])
    if len(attachments) != len(files):
        problems.append("%d attachments" % len(attachments))
    for attachment, source in zip(attachments, files):
        with open(os.path.join(media, source), "rb") as a, open(os.path.join(store, attachment["file"]), "rb") as b:
            if a.read() != b.read():
                problems.append(attachment["file"] + " differs from " + source)
    check("record %d %s" % (record["seq"], operation), not problems, "; ".join(problems))

print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
