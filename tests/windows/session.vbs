' session.vbs - a whole session through korvane.dll from VBScript, as a Windows host drives it:
'   cscript //nologo session.vbs DEVICE KEY MEDIA_FOLDER SYNC_TIME
' CreateObject("KORVANE.KorvaneCtr3.6"), InitTrans, every other operation (three with files
' attached), refusals of absent texts, then CloseTrans, against `korvane serve`. Prints one line
' per call (operation | result | verdict) and closes with "N passed, N failed"; the caller
' checks the service's store. Under Wine a script error ends cscript silently with status 0,
' so every call runs under On Error Resume Next and the closing line is what counts.
Option Explicit
Dim device, key, media, syncTime, passed, failed, o, r, sid
device = WScript.Arguments(0)
key = WScript.Arguments(1)
media = WScript.Arguments(2)
syncTime = WScript.Arguments(3)
passed = 0
failed = 0

Sub Report(operation, result, ok)
    If ok Then
        passed = passed + 1
        WScript.Echo "| " & operation & " | " & result & " | ok |"
    Else
        failed = failed + 1
        WScript.Echo "| " & operation & " | " & result & " | FAILED (error " & Hex(Err.Number) & " " & Err.Description & ") |"
    End If
    Err.Clear
End Sub

Function Pic(n)
    Pic = media & "\pic" & n & ".jpg"
End Function

On Error Resume Next
Set o = CreateObject("KORVANE.KorvaneCtr3.6")
Report "CreateObject(""KORVANE.KorvaneCtr3.6"")", TypeName(o), Err.Number = 0 And IsObject(o)
If failed > 0 Then
    WScript.Echo passed & " passed, " & failed & " failed"
    WScript.Quit 1
End If

' Before the login: the empty endpoint URL fails in the transport.
r = o.QuerySyncTime()
Report "QuerySyncTime before InitTrans", r, Left(r, 5) = "8199^"

r = o.InitTrans(device, key)
sid = Mid(r, 6)
Report "InitTrans", r, Left(r, 5) = "0000^" And Len(sid) = 9 And IsNumeric(sid)

r = o.QuerySyncTime()
Report "QuerySyncTime", r, r = "0000^" & syncTime
' The literal 42 arrives as a 2-byte integer, "60" as a text: both are coerced.
r = o.QueryLimitSpeed(device, "01", "K33")
Report "QueryLimitSpeed", r, r = "0000^60"
r = o.QueryViolateSpeed(device, "01", "K33")
Report "QueryViolateSpeed", r, r = "0000^66"
r = o.WriteDeviceStatus(device, "2026-12-16 08:00:00", "0", "0", "0", "0", "21.5")
Report "WriteDeviceStatus", r, r = "0000^OK"
r = o.WriteVehicleInfo(device, "V001", "01", "01", "1", "AB1234", "02", "2026-12-16 08:00:01", "", "", _
    92, 60, 0, "", "", 450, "2", "K33", Pic(1), "", "", "", "", "", "", "", "0", "1")
Report "WriteVehicleInfo", r, r = "0000^OK"
r = o.WriteFlux(device, "01", "1", "2026-12-16 08:00:00", "2026-12-16 08:05:00", "42")
Report "WriteFlux (lFlux as the text ""42"")", r, r = "0000^OK"
r = o.SyncWriteVehicleInfo(device, "V002", "01", "01", "2", "AB5678", "02", "2026-12-16 08:00:02", "", "", _
    88, 60, 0, "", "", 420, "2", "K33", Pic(1), Pic(2), Pic(3), "", "", "", "", "", "0", "1")
Report "SyncWriteVehicleInfo (3 pictures)", r, r = "0000^OK"
r = o.WriteAlarmInfo(device, "01", "north", "AB9999", "02", "2026-12-16 08:00:03", "r1", "", "", "", "", "", "", _
    "2026-12-16 08:00:04", "stolen", "1", "S01", "2", "P01", "Main St", "", "", "")
Report "WriteAlarmInfo", r, r = "0000^OK"
r = o.WriteMoveEPVInfo(device, "V003", "02", "01", "1", "AB4321", "02", "2026-12-16 08:00:05", "P02", "Ring Rd", _
    -1, 60, 0, "1303", "", 0, "2", "K33", Pic(1), "", "", "", "", "", "", "", "1", "1")
Report "WriteMoveEPVInfo (lSpeed -1)", r, r = "0000^OK"
r = o.WriteEnvStatus("E01", "T01", "1", key)
Report "WriteEnvStatus", r, r = "0000^OK"
r = o.NWriteDeviceStatus(device, "0", "0", "0", "22.0", "", "", "")
Report "NWriteDeviceStatus", r, r = "0000^OK"
r = o.WriteEPVBaseInfo(device, "V004", "01", "01", "1", "AB1111", "02", "2026-12-16 08:00:06", "", "", _
    70, 60, 0, "", "", 400, "2", "K33", Pic(1), "", "", "", "", "", "", "", "1")
Report "WriteEPVBaseInfo", r, r = "0000^OK"
r = o.WriteVioInfo(device, "V005", "01", "01", "1", "AB2222", "02", "2026-12-16 08:00:07", "", "", _
    99, 60, 0, "1303", "", 430, "2", "K33", Pic(1), "", "", "", "", "", "", "", "1", "P03", "Bridge", "", "", "")
Report "WriteVioInfo", r, r = "0000^OK"
r = o.NWriteVehicleInfo(device, "V006", "01", "01", "1", "AB3333", "02", "2026-12-16 08:00:08", "", "", _
    65, 60, 0, "", "", 410, "2", "K33", Pic(1), "", "", "", "", "", "", "", "0", "1", "W", "", "", "")
Report "NWriteVehicleInfo", r, r = "0000^OK"
r = o.NSyncWriteVehicleInfo(device, "V007", "01", "01", "1", "AB4444", "02", "2026-12-16 08:00:09", "", "", _
    61, 60, 0, "", "", 415, "2", "K33", "", "", "", "", "", "", Pic(1), "", "0", "1", "B", "", "", "")
Report "NSyncWriteVehicleInfo (only the seventh picture)", r, r = "0000^OK"
r = o.writeMobileEPVInfo(device, "V008", "03", "01", "north", "1", "AB5555", "02", "2026-12-16 08:00:10", "", "", _
    "P04", "Hill Rd", 77, 60, 0, "1303", "", 440, "2", "K33", Pic(1), Pic(2), "", "", "", "", media & "\clip.avi", _
    "", "1", "1", "D01", "S01", 12, 300, "R", "PC01", "320105", "13800000000", "X01", "Li", "C01", "", "", "")
Report "writeMobileEPVInfo (2 pictures and the video)", r, r = "0000^OK"

' Refusals: a script's Null is the absent text; nothing is sent.
r = o.WriteVehicleInfo(Null, "V009", "01", "01", "1", "AB0000", "02", "2026-12-16 08:00:11", "", "", _
    92, 60, 0, "", "", 450, "2", "K33", "", "", "", "", "", "", "", "", "0", "1")
Report "WriteVehicleInfo (lpszDeviceId Null)", r, r = "4100^lpszDeviceId"
r = o.WriteFlux(device, "01", Null, "", "", 1)
Report "WriteFlux (byDriveWayId Null)", r, r = "4100^lpszDriveWayId"
r = o.writeMobileEPVInfo(device, "V010", "03", "01", "north", "1", "AB5555", "02", "2026-12-16 08:00:12", "", "", _
    "P04", "Hill Rd", 77, 60, 0, "1303", "", 440, "2", "K33", "", "", "", "", "", "", Null, _
    "", "1", "1", "D01", "S01", 12, 300, "R", "PC01", "320105", "13800000000", "X01", "Li", "C01", "", "", "")
Report "writeMobileEPVInfo (lpszVideoLocalPath1 Null)", r, r = "2100^lpszVideoLocalPath1"
r = o.SyncWriteVehicleInfo(device, "V011", "01", "01", "2", "AB5678", "02", "2026-12-16 08:00:13", "", "", _
    88, 60, 0, "", "", 420, "2", "K33", media & "\missing.jpg", "", "", "", "", "", "", "", "0", "1")
Report "SyncWriteVehicleInfo (missing file)", r, Left(r, 5) = "8199^" And InStr(r, "missing.jpg") > 0
' A text where a long belongs fails the dispatch call itself, as the type library says.
r = o.WriteFlux(device, "01", "1", "", "", "many")
Report "WriteFlux (lFlux ""many"": type mismatch)", "error " & Hex(Err.Number), Err.Number = 13
Err.Clear

r = o.CloseTrans()
Report "CloseTrans", r, r = "0000^OK"
' The session id is kept after CloseTrans; the service no longer knows it.
r = o.QueryLimitSpeed(device, "01", "K33")
Report "QueryLimitSpeed after CloseTrans", r, Left(r, 5) = "E021^"

Set o = Nothing
Report "release", "", Err.Number = 0
WScript.Echo passed & " passed, " & failed & " failed"
WScript.Quit failed
