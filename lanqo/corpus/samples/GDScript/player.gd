extends KinematicBody2D

export var speed := 200
var velocity := Vector2.ZERO

signal died

func _ready():
    print("player ready")

func _physics_process(delta):
    velocity = Vector2.ZERO
    if Input.is_action_pressed("ui_right"):
        velocity.x += 1
    if Input.is_action_pressed("ui_left"):
        velocity.x -= 1
    velocity = move_and_slide(velocity.normalized() * speed)

func hit():
    emit_signal("died")
    queue_free()
