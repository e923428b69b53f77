(
SynthDef(\ping, { |out = 0, freq = 440, amp = 0.2, dur = 1|
    var env = EnvGen.kr(Env.perc(0.01, dur), doneAction: 2);
    var sig = SinOsc.ar(freq) * env * amp;
    Out.ar(out, sig ! 2);
}).add;
)

(
Pbind(
    \instrument, \ping,
    \freq, Pseq([440, 550, 660], inf),
    \dur, 0.25
).play;
)

~notes = [60, 62, 64].collect { |m| m.midicps };
~notes.postln;
