/// Step event
if (keyboard_check(vk_left)) {
    x -= spd;
}
if (keyboard_check(vk_right)) {
    x += spd;
}
if (place_meeting(x, y, obj_enemy)) {
    instance_destroy();
    audio_play_sound(snd_hit, 1, false);
}
var i;
for (i = 0; i < 3; i += 1) {
    draw_text(10, 10 + i * 16, string(i));
}
