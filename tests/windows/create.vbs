' create.vbs - a host that only creates the control, as a program of its bitness would:
'   cscript //nologo create.vbs
' Prints "created" when CreateObject("KORVANE.KorvaneCtr3.6") gives an object that answers a
' call, else "error N" with the script error's number (429: the class cannot be created).
On Error Resume Next
Set o = CreateObject("KORVANE.KorvaneCtr3.6")
If Err.Number <> 0 Then
    WScript.Echo "error " & Err.Number
Else
    r = o.InitTrans("d", "")
    If Left(r, 5) = "1101^" Then WScript.Echo "created" Else WScript.Echo "error: InitTrans gave " & r
End If
