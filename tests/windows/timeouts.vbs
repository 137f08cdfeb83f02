' timeouts.vbs - once the request is out, an operation's reply must be whole within its time-out,
' under Wine too:
'   cscript //nologo timeouts.vbs LATE_KEY TRICKLE_KEY SLOWHEAD_KEY
' LATE_KEY names a service that answers after 6 s, TRICKLE_KEY one whose reply takes 5 s in ten
' pieces, SLOWHEAD_KEY one whose status line and headers come a byte per 100 ms (some 10 s).
' InitTrans (3000 ms) gives up on all three after about 3 s; CloseTrans (no time-out), after the
' trickle's InitTrans, waits for the trickle, which never stalls. Closes with "N passed, N failed".
Option Explicit
Dim o, r, t, passed, failed
passed = 0
failed = 0
Sub Report(what, result, seconds, ok)
    If ok Then passed = passed + 1 Else failed = failed + 1
    WScript.Echo "| " & what & " | " & result & " | " & FormatNumber(seconds, 1) & " s | " & IIf(ok) & " |"
End Sub
Function IIf(ok)
    If ok Then IIf = "ok" Else IIf = "FAILED"
End Function
On Error Resume Next
Set o = CreateObject("KORVANE.KorvaneCtr3.6")
t = Timer
r = o.InitTrans("d", WScript.Arguments(0))
t = Timer - t
Report "InitTrans, reply headers after 6 s", r, t, Left(r, 5) = "1199^" And InStr(r, "time-out") > 0 And t < 4.5
t = Timer
r = o.InitTrans("d", WScript.Arguments(2))
t = Timer - t
Report "InitTrans, reply headers a byte per 100 ms", r, t, Left(r, 5) = "1199^" And InStr(r, "time-out") > 0 And t < 4.5
t = Timer
r = o.InitTrans("d", WScript.Arguments(1))
t = Timer - t
Report "InitTrans, reply trickling for 5 s", r, t, Left(r, 5) = "1199^" And InStr(r, "time-out") > 0 And t < 4.5
t = Timer
r = o.CloseTrans()
t = Timer - t
Report "CloseTrans (no time-out), reply trickling for 5 s", r, t, r = "0000^20240611" And t >= 4
WScript.Echo passed & " passed, " & failed & " failed"
