@program #123:look_self
"Describe this object to the player.";
desc = this.description;
if (typeof(desc) == LIST)
  for line in (desc)
    player:tell(line);
  endfor
else
  player:tell(desc);
endif
return 1;
.
