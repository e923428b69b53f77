/home/user/src/hello/hello.ko
/home/user/src/hello/hello.o
