Imports System
Imports System.Collections.Generic

Module Module1
    Function Average(values As List(Of Double)) As Double
        If values.Count = 0 Then
            Return 0
        End If
        Dim total As Double = 0
        For Each v As Double In values
            total += v
        Next
        Return total / values.Count
    End Function

    Sub Main()
        Dim values As New List(Of Double) From {1.5, 2.5, 3.5}
        Console.WriteLine("Average: " & Average(values).ToString())
        Dim i As Integer
        For i = 1 To 3
            Console.WriteLine("Line {0}", i)
        Next i
    End Sub
End Module
