; simple game loop
Graphics 640, 480, 0, 2
SetBuffer BackBuffer()

Global x = 320, y = 240

While Not KeyHit(1)
    Cls
    If KeyDown(203) Then x = x - 2
    If KeyDown(205) Then x = x + 2
    Oval x, y, 20, 20, True
    Flip
Wend
End

Function Clamp(v, lo, hi)
    If v < lo Then Return lo
    If v > hi Then Return hi
    Return v
End Function
