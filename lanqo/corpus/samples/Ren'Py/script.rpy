define e = Character("Eileen", color="#c8ffc8")

label start:
    scene bg meadow
    show eileen happy
    e "Welcome to the demo."
    menu:
        "Tell me more":
            jump more
        "Goodbye":
            return

label more:
    $ points += 1
    e "There is not much more to tell."
    return
