AC_DEFUN([DEMO_CHECK_ZLIB],
[AC_CHECK_HEADERS([zlib.h], [],
  [AC_MSG_ERROR([zlib headers are required])])
AC_CHECK_LIB([z], [deflate], [LIBS="$LIBS -lz"],
  [AC_MSG_ERROR([zlib is required])])
m4_ifval([$1], [$1])
AS_IF([test "x$enable_demo" = xyes], [AC_DEFINE([DEMO], [1], [demo mode])])
])
