' about_box.vbs - shows the about box twice (scripts/windows-ci.sh photographs the first and
' closes both); prints "2 passed, 0 failed" once AboutBox has returned both times.
On Error Resume Next
Set o = CreateObject("KORVANE.KorvaneCtr3.6")
passed = 0
For i = 1 To 2
    o.AboutBox
    If Err.Number = 0 Then passed = passed + 1
    Err.Clear
Next
WScript.Echo passed & " passed, " & (2 - passed) & " failed"
