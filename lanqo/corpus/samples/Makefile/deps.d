build/main.o: src/main.c src/util.h src/config.h \
 /usr/include/stdio.h
src/util.h:
src/config.h:
