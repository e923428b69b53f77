Hello: module
{
	PATH: con "/dis/hello.dis";
	init: fn(ctxt: ref Draw->Context, argv: list of string);
};
